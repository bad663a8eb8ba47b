// SettingsReport.h - talvex-host --check: what a udp.ini sets, line by line,
// what the plug-in and a sender beside it do with each value, and what the
// reads would quietly ignore (SettingsCheck.h).
#pragma once

#include <string>

#include "settings.h"

struct SettingsReport {
  std::string Text;  // lines, each ending in a newline
  int Problems = 0;  // findings and values the plug-in cannot use
};

/// The report on the udp.ini at `path`, whose text `file` is.
SettingsReport ReportSettings(const std::string& path, const SettingsFileText& file);

/// --check: reports on the udp.ini at `path` on standard output; 0 when
/// nothing is wrong, else 1.
int RunSettingsCheck(const std::string& path);
