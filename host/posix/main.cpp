// posix/main.cpp - talvex-host: loads the plug-in as any host does (dlopen),
// starts it and prints each event until Ctrl-C, SIGTERM or --count events.
// The line "setup" on standard input, or --setup, opens the setup dialog.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "EventPrinter.h"
#include "HostOptions.h"
#include "ListenReport.h"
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

// The plug-in's real file, after links, as the plug-in itself finds it.
std::string RealFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  return error ? path : real.string();
}

// Why the plug-in could not show its dialog, checked before announcing it:
// the dialog needs a display and its module beside the plug-in's real file.
std::string WhySetupCannotOpen(const std::string& pluginFile) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return "no display (DISPLAY is not set)";
  const std::filesystem::path module =
      std::filesystem::path(pluginFile).parent_path() / TALVEX_SETUP_FILE_NAME;
  std::error_code error;
  if (!std::filesystem::exists(module, error)) return module.string() + " is missing";
  return "";
}

// While the modal dialog keeps the host's thread, a stop signal closes the
// plug-in from this watcher, as a host's timer may: Close ends the dialog.
// The signal stays pending, so the host's own wait then stops at once.
class StopDuringDialog {
 public:
  StopDuringDialog(const PluginExports& exports, const sigset_t& signals)
      : stop_(signalfd(-1, &signals, SFD_CLOEXEC)),
        done_(eventfd(0, EFD_CLOEXEC)),
        watcher_([this, &exports] { Watch(exports); }) {}
  ~StopDuringDialog() {
    const std::uint64_t one = 1;
    if (write(done_, &one, sizeof one) != sizeof one) std::perror("talvex-host");
    watcher_.join();
    close(done_);
    close(stop_);
  }
  StopDuringDialog(const StopDuringDialog&) = delete;
  StopDuringDialog& operator=(const StopDuringDialog&) = delete;

 private:
  void Watch(const PluginExports& exports) {
    pollfd waits[2] = {{stop_, POLLIN, 0}, {done_, POLLIN, 0}};
    while (poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    if (!waits[0].revents) return;
    std::fprintf(stderr, "talvex-host: stopping: closing the setup dialog\n");
    exports.Close();
  }

  int stop_;
  int done_;
  std::thread watcher_;
};

void OpenSetup(const PluginExports& exports, const std::string& pluginFile,
               const sigset_t& signals) {
  if (!exports.Setup) {
    std::fprintf(stderr, "talvex-host: this plug-in has no setup dialog\n");
    return;
  }
  if (const std::string why = WhySetupCannotOpen(pluginFile); !why.empty()) {
    std::fprintf(stderr, "talvex-host: the setup dialog cannot open: %s\n", why.c_str());
    return;
  }
  std::fprintf(stderr, "talvex-host: setup dialog open; events show there until it closes\n");
  {
    const StopDuringDialog watch(exports, signals);
    exports.Setup();  // modal: returns once the dialog is closed
  }
  std::fprintf(stderr, "talvex-host: setup dialog closed\n");
}

// Waits, on the host's own thread (which calls every entry point), for a stop
// signal, and meanwhile opens the dialog for each line "setup" typed.
// A signal that comes while the dialog is open closes it first.
void WaitForStop(const PluginExports& exports, const std::string& pluginFile,
                 const sigset_t& signals, bool readInput) {
  const int stop = signalfd(-1, &signals, SFD_CLOEXEC);
  bool inputOpen = readInput;
  std::string typed;
  for (;;) {
    pollfd waits[2] = {{stop, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(waits, inputOpen ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[0].revents) break;
    char bytes[256];
    const ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
    if (count <= 0) {
      inputOpen = false;  // end of input: only a signal ends the host now
      continue;
    }
    typed.append(bytes, static_cast<std::size_t>(count));
    for (std::size_t end; (end = typed.find('\n')) != std::string::npos; typed.erase(0, end + 1))
      if (IsSetupCommand(std::string_view(typed).substr(0, end))) {
        OpenSetup(exports, pluginFile, signals);
      }
  }
  close(stop);
}

// --background: the host goes on in a child; this process waits until the
// child listens (its byte on `ready`) and returns 0, or the child's status
// once it ended without listening. Only the child returns from here, with
// the pipe's end to write to.
std::optional<int> GoToBackground(int& ready) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    std::perror("talvex-host: --background");
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("talvex-host: --background");
    return 2;
  }
  if (child == 0) {
    close(pipeEnds[0]);
    ready = pipeEnds[1];
    return std::nullopt;
  }
  close(pipeEnds[1]);
  char byte = 0;
  ssize_t count = 0;
  do {
    count = read(pipeEnds[0], &byte, 1);
  } while (count < 0 && errno == EINTR);
  close(pipeEnds[0]);
  if (count == 1) return 0;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int Run(const HostOptions& options) {
  int ready = -1;
  if (options.Background) {
    if (const std::optional<int> status = GoToBackground(ready)) return *status;
  }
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
  const std::string pluginFile = RealFile(path);
  const bool listening = StartListening(exports, pluginFile, stderr, ProbeFirst::No);
  if (ready >= 0) {
    // The waiting parent returns to the shell: 0 on this byte, else with
    // our status. The terminal is no longer ours to read from.
    const char byte = 1;
    if (listening && write(ready, &byte, 1) != 1) std::perror("talvex-host: --background");
    close(ready);
  }
  if (listening) {
    if (options.Setup) OpenSetup(exports, pluginFile, signals);
    WaitForStop(exports, pluginFile, signals, !options.Background);
    exports.Stop();
  }
  exports.Close();
  dlclose(library);
  return listening ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return RunWithOptions(argc, argv, &Run); }
