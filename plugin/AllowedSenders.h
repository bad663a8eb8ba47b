// AllowedSenders.h - which source addresses the listener hears.
//
// udp.ini's optional AllowedSenders key lists IPv4 and IPv6 addresses and
// networks in CIDR form, separated by commas, blanks around entries allowed:
//
//   AllowedSenders=127.0.0.1, 192.168.1.0/24, ::1, 2001:db8::/32
//
// An IPv4 entry also hears that sender on a dual-stack socket, where it shows
// as an IPv4-mapped IPv6 address (::ffff:192.168.1.7).
//
// Absent, empty or blank, it lets every sender be heard, so that files
// without it keep their meaning. A list that cannot be read is refused whole
// (never read as "everyone"); the error names the first entry at fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "IpAddress.h"

class AllowedSenders {
 public:
  AllowedSenders() = default;  // every sender
  /// Reads the key's value; nullopt with `error` set to the error text on a malformed entry.
  static std::optional<AllowedSenders> Parse(std::string_view list, std::string& error);
  /// True when the list is empty: nobody is refused.
  bool Everyone() const;
  /// Whether a datagram from `address` is heard.
  bool Allows(const IpAddress& address) const;
  /// The same for an IPv4 address in host byte order.
  bool Allows(std::uint32_t address) const { return Allows(IpAddress::FromIPv4(address)); }

 private:
  struct Network {
    IpAddress address;         // host bits cleared; IPv4 ones mapped
    std::size_t prefixLength;  // of the 128 bits
  };
  std::vector<Network> networks_;
};

/// The AllowedSenders key of `iniPath` ([Setup] section), read with the same reader and rules as
/// the other keys; nullopt with `error` set when it cannot be read: also, off Windows, when the
/// file exists but cannot be read whole, or holds a key meant as the list that is not read as it
/// (see SettingsCheck.h).
std::optional<AllowedSenders> ReadAllowedSenders(const std::string& iniPath, std::string& error);
