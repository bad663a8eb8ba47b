// ExtStrings.h - where the strings of a TExtParams' string slots live.
//
// The rule, in one place: a 32-bit slot cannot hold a wider address. So with
// 32-bit addresses a string slot's Value is the string's address; with wider
// ones it is the string's offset in bytes from the start of the TExtParams,
// and the strings follow it in memory (in a TEventMessage they come after the
// record, whose last field Ext is). The parser writes slots with
// StringSlotValue; the record copies what ExtStringsSize counts; hosts read
// slots with TalvexExtString from include/talvex.h, which applies this rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "talvex.h"

/// True where slots hold offsets and the strings must follow the TExtParams.
inline constexpr bool ExtStringsFollow = sizeof(void*) > sizeof(std::uint32_t);

/// The value that makes `text` the string of a slot of `ext`. Where strings
/// follow, `text` must lie after `ext` in the same block.
std::uint32_t StringSlotValue(const TExtParams& ext, const char* text);

/// The bytes of `ext`'s strings that follow it, up to the terminator of the
/// one that ends furthest out; 0 with 32-bit addresses.
std::size_t ExtStringsSize(const TExtParams& ext);
