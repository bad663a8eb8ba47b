// WaitUntil.h - waits for a state another thread publishes without telling
// anyone (a listener bound, a port taken), with a limit only a hang reaches.
#pragma once

#include <chrono>
#include <thread>

/// True once `done()` holds; false when it still does not after the limit.
template <typename Condition>
bool WaitUntil(Condition done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
