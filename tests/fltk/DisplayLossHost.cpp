// DisplayLossHost.cpp - a host of the plug-in in a process of its own, for
// the tests that take the X server away under the dialog: they can then see
// the host's process live on (or end), read what the plug-in wrote to its
// error stream, and count the host's events.
//
//   display_loss_host <libtalvex.so>
//
// Opens and starts the plug-in, then says "ready". Each line "setup" on
// standard input runs Setup on the main thread and says "setup returned"
// afterwards; a line "close" calls Close at once on the thread that reads the
// input, as a host's timer would while the dialog is open, and says "close
// returned". The end of input stops and closes the plug-in and exits with 0.
// Each event is said as "event TYPE|ID|PARAM". The host itself opens no
// display connection.
#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "talvex.h"

namespace {

std::mutex sayMutex;  // events come on the listener's thread

void Say(const std::string& line) {
  std::lock_guard lock(sayMutex);
  std::cout << line << std::endl;  // flushed: the test reads it as it comes
}

void Deliver(void*, const TEventMessage* record, int32_t param) {
  Say("event " + std::string(record->EventType) + "|" + record->EventID + "|" +
      std::to_string(param));
}

// The lines "setup" for the main thread, and the end of input.
class SetupRequests {
 public:
  void Add(std::optional<std::string> line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    added_.notify_one();
  }
  std::optional<std::string> Next() {
    std::unique_lock lock(mutex_);
    added_.wait(lock, [this] { return !lines_.empty(); });
    std::optional<std::string> line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::deque<std::optional<std::string>> lines_;
};

template <typename Function>
Function Export(void* library, const char* name) {
  // dlsym's result as a function pointer, as POSIX allows.
  return reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: display_loss_host <libtalvex.so>\n";
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::cerr << "display_loss_host: " << dlerror() << "\n";
    return 2;
  }
  using Entry = void (*)();
  const auto open = Export<const char* (*)(int32_t, TalvexHostHandle, int32_t)>(library, "Open");
  const auto start = Export<Entry>(library, "Start");
  const auto stop = Export<Entry>(library, "Stop");
  const auto close = Export<Entry>(library, "Close");
  const auto setup = Export<Entry>(library, "Setup");
  if (!open || !start || !stop || !close || !setup) {
    std::cerr << "display_loss_host: an entry point is missing\n";
    return 2;
  }
  static const TalvexHost host{&Deliver, nullptr};
  open(0, &host, 0);
  start();
  Say("ready");
  SetupRequests requests;
  std::thread reader([&] {
    for (std::string command; std::getline(std::cin, command);) {
      if (command == "close") {
        close();
        Say("close returned");
      } else if (command == "setup") {
        requests.Add(command);
      }
    }
    requests.Add(std::nullopt);
  });
  while (requests.Next()) {
    setup();
    Say("setup returned");
  }
  reader.join();
  stop();
  close();
  return 0;
}
