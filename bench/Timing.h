// Timing.h - the one clock every figure is read from, and a bounded wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

using Clock = std::chrono::steady_clock;

/// Now, in nanoseconds of Clock: what the receiving threads stamp events with.
inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

/// Looks every `step` until `done`, for at most `limit`; false when it ran out.
/// The figures come from the receiving thread's own clock readings, so a
/// coarse step costs no precision, only wake-ups.
template <typename Predicate>
bool PollUntil(Predicate done, Clock::duration limit,
               Clock::duration step = std::chrono::microseconds(100)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}
