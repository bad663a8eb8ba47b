// HostOptions.h - the host program's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct HostOptions {
  bool Json = false;    // --json: one JSON object per event
  long Count = 0;       // --count N: exit after N events; 0 runs until a signal
  std::string Library;  // --library PATH: the plug-in; empty for the one beside us
  bool Setup = false;   // --setup: open the plug-in's dialog once it is started
  bool Help = false;    // --help
};

/// Parses the arguments after the program's name; the error text when they
/// are not understood.
std::optional<HostOptions> ParseHostOptions(const std::vector<std::string>& arguments,
                                            std::string& error);

/// The usage text, for --help and after an error.
std::string HostUsage(const std::string& program);

/// The host program's main: parses the arguments and runs `run` with them,
/// or prints the usage (for --help, or after an error, with status 2).
int RunWithOptions(int argc, char** argv, int (*run)(const HostOptions&));
