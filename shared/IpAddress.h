// IpAddress.h - IPv4 and IPv6 addresses as one type, and the strict reading
// and writing of IPv6 text.
//
// Portable: no platform header. An IPv4 address is held in its IPv4-mapped
// IPv6 form (::ffff:a.b.c.d), so that a sender seen on a dual-stack socket
// and the same sender seen on an IPv4 one are the same address.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct IpAddress {
  /// Network order: the first byte is the leftmost.
  std::array<std::uint8_t, 16> Bytes{};

  /// The mapped form of an IPv4 address given in host order (127.0.0.1 is 0x7F000001).
  static IpAddress FromIPv4(std::uint32_t hostOrder);
  /// True for the mapped form of an IPv4 address.
  bool IsIPv4() const;
  /// The IPv4 address of a mapped one, in host order.
  std::uint32_t IPv4() const;
  /// 224.0.0.0/4 for IPv4, ff00::/8 for IPv6.
  bool IsMulticast() const;
  /// The IPv6 address "::" (not 0.0.0.0).
  bool IsUnspecified() const;

  auto operator<=>(const IpAddress&) const = default;
};

/// IPv6 text with its zone, if any: "fe80::1%eth0".
struct IPv6Text {
  IpAddress Address;
  std::string Zone;  // an interface name or number; empty when none was given
};

/// Reads an IPv6 literal as RFC 4291 writes it: up to eight groups of one to
/// four hexadecimal digits, one "::" for a run of zero groups, an optional
/// dotted IPv4 tail (four decimal parts, no leading zeros), then optionally
/// "%" and a zone of visible characters. Nothing else: no brackets, no
/// blanks, no prefix length. nullopt for anything that is not such text.
std::optional<IPv6Text> ParseIPv6(std::string_view text);

/// The address as RFC 5952 writes it ("2001:db8::1"); an IPv4-mapped one in
/// dotted form ("192.0.2.1").
std::string AddressText(const IpAddress& address);
