// EventPrinter.cpp - the host program's printing and its default plug-in.
#include "EventPrinter.h"

#include <string>

#include "EventFormat.h"
#include "module_path.h"

EventPrinter::EventPrinter(const HostOptions& options, std::FILE* out)
    : json(options.Json), limit(options.Count), out(out) {}

bool EventPrinter::Print(const TEventMessage& record, std::int32_t param) {
  if (limit > 0 && printed >= limit) return false;
  const std::string line = json ? FormatEventJson(record, param) : FormatEventLine(record, param);
  std::fprintf(out, "%s\n", line.c_str());
  // Readers (scripts, the end-to-end test) see each event as it arrives.
  std::fflush(out);
  return ++printed == limit;
}

namespace {

// Windows paths may use either separator.
#ifdef _WIN32
constexpr char PathSeparators[] = "\\/";
#else
constexpr char PathSeparators[] = "/";
#endif

}  // namespace

std::string PluginPath(const HostOptions& options) {
  if (!options.Library.empty()) return options.Library;
  // The build names the file: libtalvex.so, Talvex.dll.
  const std::string program = ProgramFilePath();
  return program.substr(0, program.find_last_of(PathSeparators) + 1) + TALVEX_PLUGIN_FILE_NAME;
}
