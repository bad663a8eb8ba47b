// HostOptions.cpp - reads the host program's options.
#include "HostOptions.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "DatagramExplainer.h"
#include "EventPrinter.h"
#include "SettingsReport.h"

namespace {

bool ParseCount(const std::string& text, long& count) {
  const char* end = text.data() + text.size();
  const auto [stop, status] = std::from_chars(text.data(), end, count);
  return status == std::errc() && stop == end && count > 0;
}

// The plug-in's real file, after links: its udp.ini lies beside that.
std::string RealFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  return error ? path : real.string();
}

}  // namespace

std::optional<HostOptions> ParseHostOptions(const std::vector<std::string>& arguments,
                                            std::string& error) {
  HostOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--json") {
      options.Json = true;
    } else if (argument == "--setup") {
      options.Setup = true;
    } else if (argument == "--help" || argument == "-h") {
      options.Help = true;
    } else if (argument == "--background") {
      options.Background = true;
    } else if (argument == "--check") {
      options.Check = true;
    } else if (argument == "--version") {
      options.Version = true;
    } else if (argument == "--explain" && hasValue) {
      options.Explain = true;
      options.ExplainText = arguments[++i];
    } else if (argument == "--count" && hasValue) {
      if (!ParseCount(arguments[++i], options.Count)) {
        error = "--count needs a whole number above 0, not '" + arguments[i] + "'";
        return std::nullopt;
      }
    } else if (argument == "--library" && hasValue) {
      options.Library = arguments[++i];
    } else {
      error = "unknown or incomplete option '" + argument + "'";
      return std::nullopt;
    }
  }
  if (options.Explain && (options.Json || options.Count || options.Setup)) {
    error =
        "--explain prints what it finds as text and loads no plug-in: it takes no --json, "
        "--count or --setup";
    return std::nullopt;
  }
  return options;
}

bool IsSetupCommand(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return false;
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1) == "setup";
}

std::string HostUsage(const std::string& program) {
  return "usage: " + program +
         " [--json] [--count N] [--library PATH] [--setup | --background]\n"
         "       " +
         program +
         " --explain TEXT | --explain -\n"
         "       " +
         program +
         " --check [--library PATH]\n"
         "       " +
         program +
         " --version\n"
         "Loads the Talvex plug-in, starts it, says where it listens and prints every\n"
         "event it delivers. A line 'setup' on standard input opens the plug-in's\n"
         "setup dialog.\n"
         "  --json          one JSON object per event instead of a readable line\n"
         "  --count N       exit after N events\n"
         "  --library PATH  the plug-in to load (default: the one beside this program)\n"
         "  --setup         open the setup dialog once the plug-in is started\n"
         "  --background    return to the shell once the plug-in listens, and go on\n"
         "                  printing events from a process of its own (stop it with\n"
         "                  --count N or kill); status 1 when it cannot listen\n"
         "  --explain TEXT  tell what the plug-in makes of the datagram TEXT, and exit:\n"
         "                  status 0 when it gives an event; '-' reads one text a line\n"
         "                  from standard input\n"
         "  --check         tell what udp.ini beside the plug-in sets, line by line, and\n"
         "                  what it ignores; status 0 when nothing is wrong\n"
         "  --version       print the version and exit\n";
}

std::string HostVersion() { return std::string("talvex-host ") + TALVEX_VERSION; }

int RunWithOptions(int argc, char** argv, int (*run)(const HostOptions&)) {
  std::string error;
  const auto options = ParseHostOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    // The one line at fault, not the whole usage, which would bury it.
    std::fprintf(stderr, "talvex-host: %s\nRun talvex-host --help for the options.\n",
                 error.c_str());
    return 2;
  }
  if (options->Help) {
    std::fputs(HostUsage("talvex-host").c_str(), stdout);
    return 0;
  }
  if (options->Version) {
    std::printf("%s\n", HostVersion().c_str());
    return 0;
  }
  if (options->Explain) return RunExplain(options->ExplainText);
  if (options->Check) return RunSettingsCheck(SettingsPathBeside(RealFile(PluginPath(*options))));
  return run(*options);
}
