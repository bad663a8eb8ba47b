// settings_fuzz.cpp - any udp.ini text and any request: reading must stay in
// bounds, and a write must change at most one line in place or add lines,
// after which the value written reads back and writing it again changes
// nothing. The check of the text names only lines the text has.
//
// Input: a first line "section|key|value", then the file's text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "IniText.h"
#include "SettingsCheck.h"
#include "settings.h"
#include "text.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Request {
  std::string_view section;
  std::string_view key;
  std::string_view value;
  std::string_view text;
};

// The next '|'-separated field of `header`, which loses it.
std::string_view NextField(std::string_view& header) {
  const std::size_t bar = header.find('|');
  const std::string_view field = header.substr(0, bar);
  header.remove_prefix(bar == std::string_view::npos ? header.size() : bar + 1);
  return field;
}

Request Parse(std::string_view input) {
  const std::size_t newline = input.find('\n');
  std::string_view header = input.substr(0, newline);
  Request request;
  request.section = NextField(header);
  request.key = NextField(header);
  request.value = header;
  request.text = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  return request;
}

// Text that a line of the file can hold and give back unchanged: no blanks
// or controls at its ends, nothing inside that ends a line or a C string.
bool FitsOnALine(std::string_view s) {
  return Trim(s) == s && s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool Quoted(std::string_view s) {
  return s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front();
}

// A request whose key line reads back as written: the key must not look like
// a section, hold the '=' that would end it, or start like a byte order mark
// (which it would be as the file's first line); the value must not be quoted.
bool ReadsBack(const Request& request) {
  return FitsOnALine(request.section) && FitsOnALine(request.key) && FitsOnALine(request.value) &&
         request.key.find('=') == std::string_view::npos && !request.key.starts_with('[') &&
         !request.key.starts_with("\xEF\xBB\xBF") && !Quoted(request.value) &&
         request.value.size() <= MaxProfileValue;
}

// Everything but one stretch inside a single line is the same before and
// after: the old lines all survive, at most one of them edited.
void RequireOneLineTouched(std::string_view before, std::string_view after) {
  std::size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) {
    ++prefix;
  }
  std::size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::string_view removed = before.substr(prefix, before.size() - prefix - suffix);
  Require(removed.find_first_of("\r\n") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Request request = Parse(std::string_view(reinterpret_cast<const char*>(data), size));

  const auto found = FindIniValue(request.text, request.section, request.key);
  Require(!found || found->size() <= MaxProfileValue);
  Require(IniDefault(request.value).size() <= MaxProfileValue);

  const std::string after = WithIniValue(request.text, request.section, request.key, request.value);
  RequireOneLineTouched(request.text, after);

  const auto lines =
      static_cast<std::size_t>(std::count(request.text.begin(), request.text.end(), '\n') +
                               std::count(request.text.begin(), request.text.end(), '\r') + 1);
  for (const SettingsFinding& finding : CheckSettingsText(request.text)) {
    Require(finding.Line <= lines && !finding.Text.empty());
  }

  if (ReadsBack(request)) {
    Require(FindIniValue(after, request.section, request.key) == request.value);
    Require(WithIniValue(after, request.section, request.key, request.value) == after);
  }
  return 0;
}
