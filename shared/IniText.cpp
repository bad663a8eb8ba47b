// IniText.cpp - the INI line rules, and edits that touch only the line they must.
#include "IniText.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "settings.h"

namespace {

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";
// What the Windows functions end the lines they write with.
constexpr std::string_view NewLineBreak = "\r\n";

// The characters trimmed around names and values; ^Z is an old end-of-file mark.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n' || c == '\x1a';
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

std::string_view TrimStart(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) { return TrimStart(TrimEnd(s)); }

// The platform keeps names and values as C strings, so a NUL ends them.
std::string_view CutAtNul(std::string_view s) { return s.substr(0, s.find('\0')); }

// A name or value as the Windows functions write it: the blanks before it go,
// those after it stay (a read ignores them).
std::string_view Written(std::string_view s) { return TrimStart(CutAtNul(s)); }

// A name as it is matched.
std::string_view Requested(std::string_view s) { return TrimEnd(Written(s)); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool NamesMatch(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, AsciiLower, AsciiLower);
}

std::string_view Unquoted(std::string_view value) {
  const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                      value.back() == value.front();
  return quoted ? value.substr(1, value.size() - 2) : value;
}

std::size_t BomLength(std::string_view text) {
  return text.starts_with(Utf8Bom) ? Utf8Bom.size() : 0;
}

enum class LineKind { Blank, Section, Key };

// One line of the text; offsets count from the start of the text.
struct IniLine {
  LineKind kind = LineKind::Blank;
  std::string_view name;                  // a section's or key's name, as it is matched
  std::optional<std::string_view> value;  // a key line's text after '=', blanks trimmed
  std::size_t valueAt = 0;                // where that value starts
  std::size_t contentEnd = 0;             // end of the line before its trailing blanks
  std::size_t end = 0;                    // after the line break, if there is one
  bool hasBreak = false;
};

IniLine ParseLine(std::string_view text, std::size_t begin, std::size_t breakAt) {
  const std::string_view content = TrimBlanks(text.substr(begin, breakAt - begin));
  IniLine line;
  line.contentEnd = static_cast<std::size_t>(content.data() - text.data()) + content.size();
  if (content.empty()) return line;

  const std::size_t close = content.rfind(']');
  if (content.front() == '[' && close != std::string_view::npos) {
    line.kind = LineKind::Section;
    line.name = CutAtNul(TrimBlanks(content.substr(1, close - 1)));
    return line;
  }

  line.kind = LineKind::Key;
  const std::size_t equals = content.find('=');
  if (equals == std::string_view::npos) {
    line.name = CutAtNul(content);
    return line;
  }
  line.name = CutAtNul(TrimEnd(content.substr(0, equals)));
  line.value = TrimStart(content.substr(equals + 1));
  line.valueAt = static_cast<std::size_t>(line.value->data() - text.data());
  return line;
}

std::size_t LineBreakLength(std::string_view text, std::size_t at) {
  if (at == text.size()) return 0;
  return text.substr(at, 2) == "\r\n" ? 2 : 1;
}

std::vector<IniLine> SplitLines(std::string_view text) {
  std::vector<IniLine> lines;
  std::size_t begin = BomLength(text);
  while (begin < text.size()) {
    const std::size_t breakAt = std::min(text.find_first_of("\r\n", begin), text.size());
    IniLine line = ParseLine(text, begin, breakAt);
    line.hasBreak = breakAt < text.size();
    line.end = breakAt + LineBreakLength(text, breakAt);
    lines.push_back(line);
    begin = line.end;
  }
  return lines;
}

struct Section {
  std::string_view name;
  std::optional<std::size_t> header;  // its "[name]" line; none for the lines before the first
  std::size_t first = 0;              // its body is lines [first, last)
  std::size_t last = 0;
};

std::vector<Section> SectionsOf(const std::vector<IniLine>& lines) {
  std::vector<Section> sections(1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != LineKind::Section) continue;
    sections.back().last = i;
    sections.push_back({lines[i].name, i, i + 1, 0});
  }
  sections.back().last = lines.size();
  return sections;
}

std::optional<Section> FindSection(const std::vector<IniLine>& lines, std::string_view name) {
  const std::vector<Section> sections = SectionsOf(lines);
  const auto found = std::ranges::find_if(
      sections, [name](const Section& section) { return NamesMatch(section.name, name); });
  if (found == sections.end()) return std::nullopt;
  return *found;
}

std::optional<std::size_t> FindKey(const std::vector<IniLine>& lines, const Section& section,
                                   std::string_view key) {
  for (std::size_t i = section.first; i < section.last; ++i) {
    if (lines[i].kind == LineKind::Key && NamesMatch(lines[i].name, key)) return i;
  }
  return std::nullopt;
}

// Where new lines go, and whether the line before them still lacks its break.
struct Insertion {
  std::size_t at = 0;
  bool needsBreak = false;
};

Insertion AfterLine(const IniLine& line) { return {line.end, !line.hasBreak}; }

// After the section's last non-blank line, so blank lines that part it from
// the next section stay where they are.
Insertion KeyInsertion(std::string_view text, const std::vector<IniLine>& lines,
                       const Section& section) {
  for (std::size_t i = section.last; i > section.first; --i) {
    if (lines[i - 1].kind != LineKind::Blank) return AfterLine(lines[i - 1]);
  }
  if (section.header) return AfterLine(lines[*section.header]);
  return {BomLength(text), false};
}

Insertion EndInsertion(std::string_view text) {
  const bool open = text.size() > BomLength(text) && !IsLineBreak(text.back());
  return {text.size(), open};
}

std::string Inserted(std::string_view text, Insertion insertion, std::string_view newLines) {
  std::string result(text.substr(0, insertion.at));
  if (insertion.needsBreak) result += NewLineBreak;
  result += newLines;
  result += text.substr(insertion.at);
  return result;
}

std::string Spliced(std::string_view text, std::size_t at, std::size_t length,
                    std::string_view replacement) {
  std::string result(text);
  result.replace(at, length, replacement);
  return result;
}

std::string Joined(std::initializer_list<std::string_view> pieces) {
  std::string result;
  for (const std::string_view piece : pieces) result += piece;
  return result;
}

std::string KeyLine(std::string_view key, std::string_view value) {
  return Joined({key, "=", value, NewLineBreak});
}

std::string SectionLine(std::string_view section) {
  return Joined({"[", section, "]", NewLineBreak});
}

std::string WithKeyValue(std::string_view text, const IniLine& line, std::string_view value) {
  if (!line.value) return Spliced(text, line.contentEnd, 0, Joined({"=", value}));
  if (CutAtNul(*line.value) == value) return std::string(text);
  return Spliced(text, line.valueAt, line.value->size(), value);
}

// A key's value as a read gives it.
std::string ReadValue(std::string_view value) {
  return std::string(Unquoted(CutAtNul(value)).substr(0, MaxProfileValue));
}

}  // namespace

std::vector<IniEntry> IniEntries(std::string_view text) {
  const std::vector<IniLine> lines = SplitLines(text);
  std::vector<IniEntry> entries;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const IniLine& line = lines[i];
    if (line.kind == LineKind::Blank) continue;
    IniEntry entry{i + 1, line.kind == LineKind::Section, line.name, std::nullopt};
    if (line.value) entry.Value = ReadValue(*line.value);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key) {
  const std::vector<IniLine> lines = SplitLines(text);
  const std::optional<Section> found = FindSection(lines, Requested(section));
  if (!found) return std::nullopt;
  const std::optional<std::size_t> index = FindKey(lines, *found, Requested(key));
  if (!index || !lines[*index].value) return std::nullopt;
  return ReadValue(*lines[*index].value);
}

std::string WithIniValue(std::string_view text, std::string_view section, std::string_view key,
                         std::string_view value) {
  const std::string_view newValue = Written(value);
  const std::vector<IniLine> lines = SplitLines(text);

  const std::optional<Section> found = FindSection(lines, Requested(section));
  if (!found) {
    return Inserted(text, EndInsertion(text),
                    SectionLine(Written(section)) + KeyLine(Written(key), newValue));
  }
  const std::optional<std::size_t> index = FindKey(lines, *found, Requested(key));
  if (!index) {
    return Inserted(text, KeyInsertion(text, lines, *found), KeyLine(Written(key), newValue));
  }
  return WithKeyValue(text, lines[*index], newValue);
}

std::string IniDefault(std::string_view Default) {
  Default = CutAtNul(Default);
  std::size_t length = Default.size();
  while (length > 1 && Default[length - 1] == ' ') --length;
  return std::string(Default.substr(0, std::min(length, MaxProfileValue)));
}
