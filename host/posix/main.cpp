// posix/main.cpp - talvex-host: loads the plug-in as any host does (dlopen),
// starts it and prints each event until Ctrl-C, SIGTERM or --count events.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "EventFormat.h"
#include "HostOptions.h"
#include "PluginExports.h"
#include "module_path.h"
#include "talvex.h"

namespace {

struct Printer {
  bool json = false;
  long limit = 0;
  std::atomic<long> printed{0};
};

// Runs on the plug-in's listener thread, one event at a time.
void PrintEvent(void* context, const TEventMessage* record, int32_t param) {
  auto& printer = *static_cast<Printer*>(context);
  if (printer.limit > 0 && printer.printed.load() >= printer.limit) return;
  const std::string line =
      printer.json ? FormatEventJson(*record, param) : FormatEventLine(*record, param);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  // The main thread waits for signals; tell it the count is reached.
  if (++printer.printed == printer.limit) kill(getpid(), SIGUSR1);
}

std::string DefaultLibrary() {
  const std::string program = ProgramFilePath();
  return program.substr(0, program.rfind('/') + 1) + "libtalvex.so";
}

// dlsym's result as a function pointer, as POSIX allows.
void (*LookUpExport(void* library, const char* name))() {
  return reinterpret_cast<void (*)()>(dlsym(library, name));
}

// Blocked in every thread, the listener's included, and taken by sigwait.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  return signals;
}

int Run(const HostOptions& options) {
  const std::string path = options.Library.empty() ? DefaultLibrary() : options.Library;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "talvex-host: cannot load %s: %s\n", path.c_str(), dlerror());
    return 2;
  }
  PluginExports exports;
  if (!ResolveExports(&LookUpExport, library, exports)) return 2;

  Printer printer;
  printer.json = options.Json;
  printer.limit = options.Count;
  const TalvexHost host{&PrintEvent, &printer};
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const char* description = exports.Open(0, &host, 0);
  std::fprintf(stderr, "talvex-host: %s loaded from %s\n", description, path.c_str());
  exports.Start();
  int signal = 0;
  sigwait(&signals, &signal);
  exports.Stop();
  exports.Close();
  dlclose(library);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return RunWithOptions(argc, argv, &Run); }
