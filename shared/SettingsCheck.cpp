// SettingsCheck.cpp - finds the lines of a udp.ini that the reads ignore.
#include "SettingsCheck.h"

#include <algorithm>
#include <optional>

#include "ErrorBox.h"
#include "IniText.h"
#include "settings.h"

namespace {

// A name within this many letters of AllowedSenders was meant to be it.
constexpr std::size_t AllowedSendersReach = 2;
// A suggestion further off than this would only puzzle.
constexpr std::size_t SuggestionReach = 3;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, AsciiLower, AsciiLower);
}

// Letters to add, drop, change or swap with a neighbour to turn one name
// into the other, case aside (the reads ignore case).
std::size_t Distance(std::string_view a, std::string_view b) {
  // Never less than the lengths' difference; a long name is far from every
  // key at once, without a table of its length.
  const std::size_t apart = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (apart > SuggestionReach) return apart;
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
      const bool swapped = i > 1 && j > 1 && AsciiLower(a[i - 1]) == AsciiLower(b[j - 2]) &&
                           AsciiLower(a[i - 2]) == AsciiLower(b[j - 1]);
      if (swapped) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

bool LooksLikeAllowedSenders(std::string_view name) {
  return Distance(name, AllowedSendersKey) <= AllowedSendersReach;
}

std::optional<std::string_view> NearestKey(std::string_view name) {
  std::optional<std::string_view> nearest;
  std::size_t best = SuggestionReach + 1;
  for (const std::string_view key : KnownSettingsKeys()) {
    const std::size_t distance = Distance(name, key);
    if (distance < best) {
      best = distance;
      nearest = key;
    }
  }
  return nearest;
}

std::string KeyList() {
  std::string list;
  for (const std::string_view key : KnownSettingsKeys()) {
    if (!list.empty()) list += ", ";
    list += key;
  }
  return list;
}

// Users comment with ';' or '#'; the reads take such a line for a key
// nobody asks for, which is as good as a comment.
bool IsComment(const IniEntry& entry) {
  return entry.Name.starts_with(';') || entry.Name.starts_with('#');
}

std::string Quoted(std::string_view name) {
  // Appended piece by piece: GCC 12 at -O3 takes "\"" + std::string for an
  // overlapping copy (-Wrestrict).
  std::string quoted(1, '"');
  quoted.append(name).push_back('"');
  return quoted;
}

const std::string ClosedNote =
    "; nobody is heard until it is fixed (the list's key is AllowedSenders, under [Setup])";

// Where a key line lies, as the reads see it.
enum class Place { NoSection, Setup, LaterSetup, Other };

class Checker {
 public:
  explicit Checker(std::string_view text) : entries_(IniEntries(text)) {}

  std::vector<SettingsFinding> Findings() {
    Place place = Place::NoSection;
    bool setupSeen = false;
    for (const IniEntry& entry : entries_) {
      if (entry.Section) {
        const bool setup = SameName(entry.Name, SettingsSection);
        place = !setup ? Place::Other : setupSeen ? Place::LaterSetup : Place::Setup;
        setupSeen = setupSeen || setup;
        continue;
      }
      if (!IsComment(entry)) CheckKey(entry, place);
    }
    if (!setupSeen) NoSetupSection();
    std::ranges::stable_sort(findings_, {}, &SettingsFinding::Line);
    return std::move(findings_);
  }

 private:
  void Add(std::size_t line, std::string text, bool closes = false) {
    findings_.push_back({line, std::move(text), closes});
  }

  void CheckKey(const IniEntry& entry, Place place) {
    const bool allowedSenders = SameName(entry.Name, AllowedSendersKey);
    switch (place) {
      case Place::Setup:
        if (allowedSenders) return CheckDuplicate(entry);
        if (LooksLikeAllowedSenders(entry.Name)) {
          return Add(entry.Line, "unknown key " + Quoted(entry.Name) + " in [Setup]" + ClosedNote,
                     true);
        }
        if (SameName(entry.Name, PortKey)) return CheckPort(entry);
        if (IsKnown(entry.Name)) return CheckDuplicate(entry);
        return Add(entry.Line, "unknown key " + Quoted(entry.Name) + " in [Setup], ignored" +
                                   Suggestion(entry.Name));
      case Place::NoSection:
        return Outside(entry, "is outside any section");
      case Place::LaterSetup:
        return Outside(entry, "is in a second [Setup] section");
      case Place::Other:
        // Other sections may be someone else's; only the list matters there.
        if (LooksLikeAllowedSenders(entry.Name)) Outside(entry, "is outside [Setup]");
        return;
    }
  }

  void Outside(const IniEntry& entry, const std::string& where) {
    if (LooksLikeAllowedSenders(entry.Name)) {
      return Add(entry.Line, Quoted(entry.Name) + " " + where + ClosedNote, true);
    }
    Add(entry.Line, Quoted(entry.Name) + " " + where + ", ignored (keys belong under [Setup])");
  }

  // The reads take the first of two same keys; a later one misleads.
  void CheckDuplicate(const IniEntry& entry) {
    const auto first = std::ranges::find_if(
        seen_, [&entry](std::string_view name) { return SameName(name, entry.Name); });
    if (first == seen_.end()) {
      seen_.push_back(entry.Name);
      return;
    }
    const bool list = SameName(entry.Name, AllowedSendersKey);
    Add(entry.Line,
        Quoted(entry.Name) + " is set twice in [Setup]" +
            (list ? ClosedNote : ", ignored (the first one counts)"),
        list);
  }

  void CheckPort(const IniEntry& entry) {
    CheckDuplicate(entry);
    if (entry.Value && IniInteger(*entry.Value)) return;
    Add(entry.Line, "Port=" + entry.Value.value_or("") + " is not a number, so port " +
                        std::to_string(DefaultPort) + " is used");
  }

  void NoSetupSection() {
    const auto other = std::ranges::find_if(entries_, &IniEntry::Section);
    if (other == entries_.end()) return;  // keys alone were found above
    Add(other->Line, "no [Setup] section, so every key here is ignored" +
                         std::string(Distance(other->Name, SettingsSection) <= SuggestionReach
                                         ? " (did you mean [Setup]?)"
                                         : ""));
  }

  static bool IsKnown(std::string_view name) {
    return std::ranges::any_of(KnownSettingsKeys(),
                               [name](std::string_view key) { return SameName(name, key); });
  }

  static std::string Suggestion(std::string_view name) {
    if (const auto nearest = NearestKey(name))
      return " (did you mean " + std::string(*nearest) + "?)";
    return " (the keys are " + KeyList() + ")";
  }

  std::vector<IniEntry> entries_;
  std::vector<std::string_view> seen_;
  std::vector<SettingsFinding> findings_;
};

}  // namespace

std::vector<SettingsFinding> CheckSettingsText(std::string_view text) {
  return Checker(text).Findings();
}

const std::vector<std::string_view>& KnownSettingsKeys() {
  // The multicast keys belong to listening on a group.
  static const std::vector<std::string_view> keys{
      PortKey, BoundIPKey, RemoteHostKey, AllowedSendersKey, "MulticastInterface", "MulticastTTL"};
  return keys;
}

std::string FindingLine(const SettingsFinding& finding) {
  if (finding.Line == 0) return finding.Text;
  return "line " + std::to_string(finding.Line) + ": " + finding.Text;
}

void ShowSettingsWarnings(const std::string& path) {
  // A file of thousands of stray lines would bury everything else.
  constexpr std::size_t MostShown = 20;
  const SettingsFileText file = ReadSettingsFile(path);
  if (file.Is != SettingsFileText::Read) return;
  std::size_t shown = 0, more = 0;
  for (const SettingsFinding& finding : CheckSettingsText(file.Text)) {
    if (finding.Closes) continue;
    if (shown == MostShown) {
      ++more;
      continue;
    }
    ShowNotice(path + " " + FindingLine(finding));
    ++shown;
  }
  if (more > 0) {
    ShowNotice(path + ": " + std::to_string(more) +
               " more lines like these; talvex-host --check lists them all");
  }
}
