// text.h - the 8-bit text rules shared by the datagram parser and the settings.
#pragma once

#include <cstdint>
#include <string_view>

/// Removes from both ends every character whose code is 0 to 32.
std::string_view Trim(std::string_view text);

/// Converts text to a 32-bit signed integer, or returns `Default`.
///
/// Only what precedes the first NUL counts. Leading blanks are skipped; one
/// sign may follow, directly before the digits. "$", "x", "X", "0x" or "0X"
/// start hexadecimal digits, read as a 32-bit pattern ("$FFFFFFFF" is -1) and
/// negated by a minus; otherwise decimal digits, which must lie in the int32
/// range. At least one digit, and nothing after the digits, not even a blank.
std::int32_t IntegerOf(std::string_view text, std::int32_t Default);
