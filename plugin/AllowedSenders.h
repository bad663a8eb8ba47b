// AllowedSenders.h - which source addresses the listener hears.
//
// udp.ini's optional AllowedSenders key lists IPv4 addresses and networks in
// CIDR form, separated by commas, blanks around entries allowed:
//
//   AllowedSenders=127.0.0.1, 192.168.1.0/24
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

class AllowedSenders {
 public:
  AllowedSenders() = default;  // every sender
  /// Reads the key's value; nullopt with `error` set to the error text on a malformed entry.
  static std::optional<AllowedSenders> Parse(std::string_view list, std::string& error);
  /// True when the list is empty: nobody is refused.
  bool Everyone() const;
  /// Whether a datagram from `address` (IPv4, host byte order) is heard.
  bool Allows(std::uint32_t address) const;

 private:
  struct Network {
    std::uint32_t address;  // host bits cleared
    std::uint32_t mask;
  };
  std::vector<Network> networks_;
};

/// The AllowedSenders key of `iniPath` ([Setup] section), read with the same reader and rules as
/// the other keys; nullopt with `error` set when it cannot be read: also, off Windows, when the
/// file exists but cannot be read whole, or holds a key meant as the list that is not read as it
/// (see SettingsCheck.h).
std::optional<AllowedSenders> ReadAllowedSenders(const std::string& iniPath, std::string& error);
