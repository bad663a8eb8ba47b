// IniText.h - finding and changing one value in the text of an INI file.
//
// The rules are those the Windows private-profile functions follow, so that
// a file reads the same on every platform:
//  - lines end at "\r\n", "\n" or "\r"; a UTF-8 byte order mark is skipped;
//  - "[name]" starts a section (the name runs to the last ']'); lines before
//    the first section form a section named "";
//  - "key=value" sets a key; a line without '=' names a key without a value;
//  - names and values lose the blanks (space, tab, \v, \f, ^Z) around them
//    and end at a NUL; names match without regard to ASCII case;
//  - the first matching section, and in it the first matching key, wins.
// A change keeps every other byte of the text as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The value of `key` in the first section named `section`, with one pair
/// of matching quotes (both ' or both ") removed and cut at MaxProfileValue
/// characters; nothing when the section or key is missing or the key's line
/// has no '='.
std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key);

/// `text` with `key` in the first section named `section` set to `value`.
/// Names and value lose their leading blanks; trailing ones are written as
/// the Windows functions write them. The key's value is replaced in place, or
/// a "key=value" line is added after the section's last non-blank line, or a
/// "[section]" line and the key line are added at the end of the text. New
/// lines end with "\r\n". An unchanged value gives back `text` itself.
std::string WithIniValue(std::string_view text, std::string_view section, std::string_view key,
                         std::string_view value);

/// What a read gives when nothing is stored: `Default` without trailing
/// spaces (its first character always stays), cut at MaxProfileValue.
std::string IniDefault(std::string_view Default);

/// One section or key line of an INI text, as a read sees it.
struct IniEntry {
  std::size_t Line = 0;  // counted from 1
  bool Section = false;  // "[Name]"; else a key line
  std::string_view Name;
  std::optional<std::string> Value;  // a key's value as a read gives it; none without '='
};

/// The section and key lines of `text`, in order; blank lines are left out.
std::vector<IniEntry> IniEntries(std::string_view text);
