// posix/main.cpp - talvex-host: loads the plug-in as any host does (dlopen),
// starts it and prints each event until Ctrl-C, SIGTERM or --count events.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "EventPrinter.h"
#include "HostOptions.h"
#include "PluginExports.h"
#include "talvex.h"

namespace {

// Runs on the plug-in's listener thread, one event at a time.
void PrintEvent(void* context, const TEventMessage* record, int32_t param) {
  // The main thread waits for signals; tell it the count is reached.
  if (static_cast<EventPrinter*>(context)->Print(*record, param)) kill(getpid(), SIGUSR1);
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
  const std::string path = PluginPath(options);
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "talvex-host: cannot load %s: %s\n", path.c_str(), dlerror());
    return 2;
  }
  PluginExports exports;
  if (!ResolveExports(&LookUpExport, library, exports)) return 2;

  EventPrinter printer(options, stdout);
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
