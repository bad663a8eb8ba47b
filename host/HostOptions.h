// HostOptions.h - the host program's command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct HostOptions {
  bool Json = false;        // --json: one JSON object per event
  long Count = 0;           // --count N: exit after N events; 0 runs until a signal
  std::string Library;      // --library PATH: the plug-in; empty for the one beside us
  bool Help = false;        // --help
  bool Setup = false;       // --setup: open the setup dialog once the plug-in is started
  bool Background = false;  // --background: return to the shell once listening, go on in a child
  bool Version = false;     // --version
  bool Check = false;       // --check: tell what udp.ini beside the plug-in sets, and exit
  bool Explain = false;     // --explain TEXT: tell what the plug-in makes of TEXT
  std::string ExplainText;  // TEXT, or "-" for one text per line of standard input
};

/// Whether a line the user typed asks for the setup dialog: "setup", blanks
/// around it allowed.
bool IsSetupCommand(std::string_view line);

/// Parses the arguments after the program's name; the error text when they
/// are not understood.
std::optional<HostOptions> ParseHostOptions(const std::vector<std::string>& arguments,
                                            std::string& error);

/// The usage text, for --help.
std::string HostUsage(const std::string& program);

/// The line --version prints: the program's name and the project's version.
std::string HostVersion();

/// The host program's main: parses the arguments and runs `run` with them;
/// or prints the usage (--help), the error (status 2), the version, or
/// explains datagrams or checks udp.ini without starting the plug-in.
int RunWithOptions(int argc, char** argv, int (*run)(const HostOptions&));
