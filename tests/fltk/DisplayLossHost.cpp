// DisplayLossHost.cpp - a host of the plug-in in a process of its own, for
// the tests that take the X server away under the dialog: they can then see
// the host's process live on (or end), read what the plug-in wrote to its
// error stream, and count the host's events.
//
//   display_loss_host <libtalvex.so>
//
// Opens and starts the plug-in, then says "ready". Each line "setup" on
// standard input runs Setup and says "setup returned" afterwards; the end of
// input stops and closes the plug-in and exits with 0. Each event is said as
// "event TYPE|ID|PARAM". The host itself opens no display connection.
#include <dlfcn.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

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
  for (std::string command; std::getline(std::cin, command);) {
    if (command != "setup") continue;
    setup();
    Say("setup returned");
  }
  stop();
  close();
  return 0;
}
