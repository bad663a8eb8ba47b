// Soak.cpp - talvex-soak: a host that starts the plug-in again from inside
// the handling of every event, as a "reload" event would, for many cycles.
// It prints the process's threads, memory mappings and descriptors as it
// goes; they must stay flat however long it runs. Exit status 1 when they
// grew, when an event stopped coming, or when one came after Stop returned.
//
//   talvex-soak [CYCLES] [--host-restarts]      (100000 cycles by default)
//
// With --host-restarts the host's own thread also calls Stop and Start in
// every cycle while a sender keeps datagrams coming, so that the handlings'
// Starts meet the host's Stops and Starts at every point.
#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "PluginExports.h"
#include "TempDir.h"
#include "settings.h"
#include "udp.h"

namespace {

struct Resources {
  std::size_t threads = 0;
  std::size_t mappings = 0;
  std::size_t descriptors = 0;
};

std::size_t Entries(const char* directory) {
  std::size_t count = 0;
  DIR* listing = opendir(directory);
  if (!listing) return 0;
  while (const dirent* entry = readdir(listing)) count += entry->d_name[0] != '.';
  closedir(listing);
  return count;
}

std::size_t Lines(const char* file) {
  std::ifstream lines(file);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  return count;
}

Resources Measure() {
  return {Entries("/proc/self/task"), Lines("/proc/self/maps"), Entries("/proc/self/fd")};
}

void Print(long cycle, const Resources& now) {
  std::printf("%8ld cycles  threads %3zu  mappings %4zu  descriptors %3zu\n", cycle, now.threads,
              now.mappings, now.descriptors);
  std::fflush(stdout);
}

// The host: every event it is given starts the plug-in again, then counts.
struct ReloadingHost {
  decltype(&::Start) start = nullptr;
  std::mutex mutex;
  std::condition_variable handled;
  long events = 0;
  // Set by the host's thread once its Stop returned, until it starts again.
  std::atomic<bool> stopped{false};
  std::atomic<long> afterStop{0};

  static void Deliver(void* context, const TEventMessage*, int32_t) {
    auto& self = *static_cast<ReloadingHost*>(context);
    if (self.stopped.load()) self.afterStop.fetch_add(1);
    self.start();
    std::lock_guard lock(self.mutex);
    ++self.events;
    self.handled.notify_all();
  }

  // Sends until the next event has been handled (the new listener binds on
  // its own thread, after Start returned); false when none comes at all.
  bool NextEvent(SocketHandle sender, std::int32_t port) {
    std::unique_lock lock(mutex);
    const long before = events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (events == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      lock.unlock();
      SendUdpText(sender, "127.0.0.1", port, "RELOAD,R");
      lock.lock();
      handled.wait_for(lock, std::chrono::milliseconds(1), [&] { return events != before; });
    }
    return true;
  }

  // Waits until the next event has been handled while another thread
  // sends; false when none comes at all.
  bool NextEvent() {
    std::unique_lock lock(mutex);
    const long before = events;
    return handled.wait_for(lock, std::chrono::seconds(30), [&] { return events != before; });
  }
};

// Keeps datagrams coming to `port` until told to end.
class SteadySender {
 public:
  SteadySender(SocketHandle socket, std::int32_t port)
      : thread_([this, socket, port]() mutable {
          while (!done_.load()) {
            SendUdpText(socket, "127.0.0.1", port, "RELOAD,R");
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~SteadySender() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A port nothing holds now: the system picks it for a socket of our own.
std::int32_t FreePort() {
  SocketHandle probe = InvalidSocket;
  if (CreateUdpSocket(probe) != 0) return 0;
  const std::int32_t port = BindUdpSocket(probe, "127.0.0.1", 0) == 0 ? BoundPort(probe) : 0;
  CloseUdpSocket(probe);
  return port;
}

void (*LookUp(void* library, const char* name))() {
  return reinterpret_cast<void (*)()>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  long cycles = 100000;
  bool hostRestarts = false;
  for (int arg = 1; arg < argc; ++arg) {
    if (std::strcmp(argv[arg], "--host-restarts") == 0) {
      hostRestarts = true;
    } else if ((cycles = std::atol(argv[arg])) <= 0) {
      std::fprintf(stderr, "usage: talvex-soak [CYCLES] [--host-restarts]\n");
      return 2;
    }
  }
  const TempDir directory;
  const std::filesystem::path copy = directory.Path() / "libtalvex.so";
  std::filesystem::copy_file(TALVEX_PLUGIN_PATH, copy);
  const std::int32_t port = FreePort();
  SocketHandle sender = InvalidSocket;
  if (port == 0 || CreateUdpSocket(sender) != 0) {
    std::fprintf(stderr, "talvex-soak: no socket for the test\n");
    return 2;
  }
  WriteIniString(directory.File("udp.ini"), SettingsSection, PortKey, std::to_string(port));
  void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  PluginExports exports;
  if (!library || !ResolveExports(&LookUp, library, exports)) {
    std::fprintf(stderr, "talvex-soak: cannot load %s\n", copy.c_str());
    return 2;
  }
  ReloadingHost host;
  host.start = exports.Start;
  const TalvexHost handle{&ReloadingHost::Deliver, &host};
  exports.Open(0, &handle, 0);
  exports.Start();

  // Measured once the first cycles have made whatever stays (the thread
  // library's caches, the first stacks).
  constexpr long Settled = 100;
  Resources first{};
  Resources last{};
  std::optional<SteadySender> steady;
  if (hostRestarts) steady.emplace(sender, port);
  const auto measure = [&](long cycle) {
    if (cycle != Settled && cycle % 10000 != 0 && cycle != cycles) return;
    last = Measure();
    if (cycle <= Settled) first = last;
    Print(cycle, last);
  };
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    if (hostRestarts) {
      exports.Stop();
      host.stopped.store(true);
      // Measured where Stop has ended every listener: none is half-way.
      measure(cycle);
      // Datagrams keep coming meanwhile: none may be delivered.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      host.stopped.store(false);
      exports.Start();
    }
    if (!(hostRestarts ? host.NextEvent() : host.NextEvent(sender, port))) {
      std::fprintf(stderr, "talvex-soak: no event in cycle %ld\n", cycle);
      return 1;
    }
    if (!hostRestarts) measure(cycle);
  }
  exports.Stop();
  host.stopped.store(true);
  steady.reset();
  exports.Close();
  dlclose(library);
  CloseUdpSocket(sender);
  // A couple of threads may be ending at any moment; growth is one per cycle.
  const bool flat = last.threads <= first.threads + 2 && last.mappings <= first.mappings + 8 &&
                    last.descriptors <= first.descriptors;
  std::printf("%s\n", flat ? "flat" : "GREW");
  if (host.afterStop.load() > 0)
    std::printf("%ld events delivered after Stop returned\n", host.afterStop.load());
  return flat && host.afterStop.load() == 0 ? 0 : 1;
}
