// IpAddress.cpp - IPv6 text read strictly and written canonically.
#include "IpAddress.h"

#include <algorithm>
#include <vector>

namespace {

constexpr std::size_t Groups = 8;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// One to four hexadecimal digits.
std::optional<std::uint16_t> Group(std::string_view text) {
  if (text.empty() || text.size() > 4 || !std::ranges::all_of(text, IsHexDigit)) return {};
  unsigned value = 0;
  for (const char c : text) value = value * 16 + HexValue(c);
  return static_cast<std::uint16_t>(value);
}

// A decimal part of a dotted IPv4 tail: 0 to 255, no leading zero, which
// some readers take for octal.
std::optional<unsigned> Octet(std::string_view text) {
  if (text.empty() || text.size() > 3) return {};
  if (text.size() > 1 && text.front() == '0') return {};
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return {};
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return {};
  return value;
}

// "a.b.c.d" as two groups.
bool DottedTail(std::string_view text, std::vector<std::uint16_t>& groups) {
  std::array<unsigned, 4> octets{};
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const std::optional<unsigned> octet = Octet(text.substr(0, dot));
    if (!octet) return false;
    octets[i] = *octet;
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  groups.push_back(static_cast<std::uint16_t>(octets[0] << 8 | octets[1]));
  groups.push_back(static_cast<std::uint16_t>(octets[2] << 8 | octets[3]));
  return true;
}

// The groups of one side of "::" (or of the whole text when there is none);
// only the last side may end in a dotted IPv4 tail.
bool SideGroups(std::string_view text, bool mayEndDotted, std::vector<std::uint16_t>& groups) {
  if (text.empty()) return true;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    if (colon == std::string_view::npos && mayEndDotted && part.find('.') != part.npos) {
      return DottedTail(part, groups);
    }
    const std::optional<std::uint16_t> group = Group(part);
    if (!group) return false;
    groups.push_back(*group);
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

bool IsZoneCharacter(char c) { return c > ' ' && c < 127 && c != '%'; }

std::optional<IpAddress> Address(std::string_view text) {
  const std::size_t gap = text.find("::");
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  if (gap == std::string_view::npos) {
    if (!SideGroups(text, true, head) || head.size() != Groups) return {};
  } else {
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != after.npos) return {};
    if (!SideGroups(text.substr(0, gap), false, head) || !SideGroups(after, true, tail)) return {};
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > Groups - 1) return {};
  }
  head.resize(Groups - tail.size(), 0);
  head.insert(head.end(), tail.begin(), tail.end());
  IpAddress address;
  for (std::size_t i = 0; i < Groups; ++i) {
    address.Bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    address.Bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
  }
  return address;
}

std::uint16_t GroupAt(const IpAddress& address, std::size_t i) {
  return static_cast<std::uint16_t>(address.Bytes[2 * i] << 8 | address.Bytes[2 * i + 1]);
}

// The longest run of two or more zero groups, the first of equal ones:
// where it starts and how long it is (0 when there is none).
std::pair<std::size_t, std::size_t> LongestZeroRun(const IpAddress& address) {
  std::pair<std::size_t, std::size_t> best{0, 0};
  for (std::size_t start = 0; start < Groups;) {
    std::size_t end = start;
    while (end < Groups && GroupAt(address, end) == 0) ++end;
    if (end - start > best.second && end - start >= 2) best = {start, end - start};
    start = end == start ? start + 1 : end;
  }
  return best;
}

std::string HexGroup(std::uint16_t group) {
  constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xF;
    if (text.empty() && digit == 0 && shift > 0) continue;
    text += Digits[digit];
  }
  return text;
}

}  // namespace

IpAddress IpAddress::FromIPv4(std::uint32_t hostOrder) {
  IpAddress address;
  address.Bytes[10] = 0xFF;
  address.Bytes[11] = 0xFF;
  for (std::size_t i = 0; i < 4; ++i) {
    address.Bytes[12 + i] = static_cast<std::uint8_t>(hostOrder >> (24 - 8 * i));
  }
  return address;
}

bool IpAddress::IsIPv4() const {
  return std::all_of(Bytes.begin(), Bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         Bytes[10] == 0xFF && Bytes[11] == 0xFF;
}

std::uint32_t IpAddress::IPv4() const {
  return static_cast<std::uint32_t>(Bytes[12]) << 24 | static_cast<std::uint32_t>(Bytes[13]) << 16 |
         static_cast<std::uint32_t>(Bytes[14]) << 8 | Bytes[15];
}

bool IpAddress::IsMulticast() const {
  return IsIPv4() ? (Bytes[12] & 0xF0) == 0xE0 : Bytes[0] == 0xFF;
}

bool IpAddress::IsUnspecified() const { return *this == IpAddress{}; }

std::optional<IPv6Text> ParseIPv6(std::string_view text) {
  const std::size_t percent = text.find('%');
  const std::string_view zone =
      percent == std::string_view::npos ? std::string_view{} : text.substr(percent + 1);
  if (percent != std::string_view::npos &&
      (zone.empty() || !std::ranges::all_of(zone, IsZoneCharacter))) {
    return std::nullopt;
  }
  const std::optional<IpAddress> address = Address(text.substr(0, percent));
  if (!address) return std::nullopt;
  return IPv6Text{*address, std::string(zone)};
}

std::string AddressText(const IpAddress& address) {
  if (address.IsIPv4()) {
    const std::uint32_t v4 = address.IPv4();
    return std::to_string(v4 >> 24) + '.' + std::to_string((v4 >> 16) & 0xFF) + '.' +
           std::to_string((v4 >> 8) & 0xFF) + '.' + std::to_string(v4 & 0xFF);
  }
  const auto [zeros, length] = LongestZeroRun(address);
  std::string text;
  for (std::size_t i = 0; i < Groups; ++i) {
    if (length > 0 && i == zeros) {
      text += "::";
      i += length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    text += HexGroup(GroupAt(address, i));
  }
  return text;
}
