// AllowedSenders.cpp - the AllowedSenders list: strict IPv4 text, nothing guessed.
#include "AllowedSenders.h"

#include <algorithm>

#include "IniText.h"
#include "SettingsCheck.h"
#include "settings.h"
#include "text.h"

namespace {

// A read gives at most MaxProfileValue characters, so a list that long may
// have been cut, perhaps inside an entry ("10.0.0.12" read as "10.0.0.1"):
// refused, as any list it cannot be sure of.
constexpr std::size_t LongestList = MaxProfileValue - 1;

std::string EntryError(std::string_view entry) {
  return "AllowedSenders: \"" + std::string(entry) + "\" is not an IPv4 address or network";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number from 0 to `largest`: digits only, no sign, and no leading
// zero, which some readers take for octal ("010" is 8 to inet_aton).
std::optional<std::uint32_t> DecimalUpTo(std::string_view text, std::uint32_t largest) {
  if (text.empty() || text.size() > 3 || !std::ranges::all_of(text, IsDigit)) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (const char digit : text) value = value * 10 + static_cast<std::uint32_t>(digit - '0');
  if (value > largest) return std::nullopt;
  return value;
}

// Exactly four dotted decimal parts, each 0 to 255: no hexadecimal, octal or
// short forms ("127.1"), which name different hosts to different readers.
std::optional<std::uint32_t> DottedAddress(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint32_t> octet = DecimalUpTo(text.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    address = address << 8 | *octet;
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return address;
}

std::uint32_t MaskOf(std::uint32_t prefixLength) {
  // Shifting a 32-bit value by 32 is undefined, hence /0 apart.
  return prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
}

}  // namespace

std::optional<AllowedSenders> AllowedSenders::Parse(std::string_view list, std::string& error) {
  if (list.size() > LongestList) {
    error =
        "AllowedSenders: the list is longer than " + std::to_string(LongestList) + " characters";
    return std::nullopt;
  }
  AllowedSenders allowed;
  if (Trim(list).empty()) return allowed;
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = Trim(list.substr(0, comma));
    const std::size_t slash = entry.find('/');
    const std::optional<std::uint32_t> address = DottedAddress(entry.substr(0, slash));
    const std::optional<std::uint32_t> prefixLength =
        slash == std::string_view::npos ? 32 : DecimalUpTo(entry.substr(slash + 1), 32);
    if (!address || !prefixLength) {
      error = EntryError(entry);
      return std::nullopt;
    }
    // Host bits set (192.168.1.5/24) are cleared, not refused: firewalls
    // read such an entry as the network around that host, and so do we.
    const std::uint32_t mask = MaskOf(*prefixLength);
    allowed.networks_.push_back({*address & mask, mask});
    if (comma == std::string_view::npos) return allowed;
    list.remove_prefix(comma + 1);
  }
}

bool AllowedSenders::Everyone() const { return networks_.empty(); }

bool AllowedSenders::Allows(std::uint32_t address) const {
  return Everyone() || std::ranges::any_of(networks_, [address](const Network& network) {
           return (address & network.mask) == network.address;
         });
}

std::optional<AllowedSenders> ReadAllowedSenders(const std::string& iniPath, std::string& error) {
  const SettingsFileText file = ReadSettingsFile(iniPath);
  if (file.Is == SettingsFileText::Unreadable) {
    error = iniPath + " cannot be read (" + file.Reason +
            "): nobody is heard until it can; make it a regular file this user may read, or "
            "remove it for the defaults";
    return std::nullopt;
  }
  if (file.Is != SettingsFileText::Read) {
    return AllowedSenders::Parse(ReadIniString(iniPath, SettingsSection, AllowedSendersKey, ""),
                                 error);
  }
  for (const SettingsFinding& finding : CheckSettingsText(file.Text)) {
    if (finding.Closes) {
      error = iniPath + " " + FindingLine(finding);
      return std::nullopt;
    }
  }
  return AllowedSenders::Parse(
      FindIniValue(file.Text, SettingsSection, AllowedSendersKey).value_or(""), error);
}
