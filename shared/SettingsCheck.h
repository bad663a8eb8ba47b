// SettingsCheck.h - what in a udp.ini text the reads would quietly ignore.
//
// The reads take the defaults for whatever they do not find, so a typo
// ("Prot=9900", "[Stup]") changes nothing, without a word. This finds such
// lines, so that the plug-in's Start and talvex-host --check can say so:
//
//   line 3: unknown key "Prot" in [Setup], ignored (did you mean Port?)
//
// A key that looks like AllowedSenders but is not read as it (misspelt, or
// outside [Setup]) means the user wanted to restrict the senders: such a
// finding closes the listener, as a list that cannot be read does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct SettingsFinding {
  std::size_t Line = 0;  // counted from 1; 0 for the file as a whole
  std::string Text;      // what is wrong and what is done about it
  bool Closes = false;   // nobody may be heard while it stands
};

/// The findings in the text of a udp.ini, in the order of their lines.
std::vector<SettingsFinding> CheckSettingsText(std::string_view text);

/// The keys a udp.ini may hold in [Setup], in the order a user meets them.
const std::vector<std::string_view>& KnownSettingsKeys();

/// "line 3: " and the finding's text; the text alone for the file as a whole.
std::string FindingLine(const SettingsFinding& finding);

/// Off Windows, shows on the error stream, one notice each, the findings in
/// the file at `path` that leave listening as it is ("<path> line 3: ...").
/// Those that close it are ReadAllowedSenders' to tell. On Windows, nothing.
void ShowSettingsWarnings(const std::string& path);
