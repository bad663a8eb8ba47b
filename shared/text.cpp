// text.cpp - trimming and the integer conversion with a default.
#include "text.h"

#include <optional>

namespace {

bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The magnitude of a run of digits, or nothing when the run is empty, holds a
// foreign character or exceeds `limit`.
std::optional<std::uint64_t> DigitsValue(std::string_view digits, unsigned base,
                                         std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int digit = base == 16 ? HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > limit) return std::nullopt;
  }
  return value;
}

bool StartsHexadecimal(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '$' || s[0] == 'x' || s[0] == 'X') return true;
  return s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

}  // namespace

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

std::int32_t IntegerOf(std::string_view text, std::int32_t Default) {
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);

  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }

  if (StartsHexadecimal(text)) {
    text.remove_prefix(text[0] == '0' ? 2 : 1);
    const auto bits = DigitsValue(text, 16, 0xFFFFFFFFu);
    if (!bits) return Default;
    // A 32-bit pattern: FFFFFFFF is -1, and a minus negates the pattern.
    const auto pattern = static_cast<std::uint32_t>(*bits);
    return static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
  }

  const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
  const auto magnitude = DigitsValue(text, 10, limit);
  if (!magnitude) return Default;
  const auto value = static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int32_t>(negative ? -value : value);
}
