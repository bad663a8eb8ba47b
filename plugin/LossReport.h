// LossReport.h - datagrams lost before they could be handled, and those
// refused from senders not allowed, told to the user with their number, at
// most about once a second so that a flood of them does not become a flood
// of lines, and at once at a stop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "AllowedSenders.h"

/// Lets a telling through at most about once a second, by the clock `now`
/// reads (the steady clock, or a test's).
class Throttle {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();
  explicit Throttle(Clock now) : now_(now) {}

  bool Due() const;
  void Told();

 private:
  Clock now_;
  bool told_ = false;
  std::chrono::steady_clock::time_point lastTold_{};
};

inline std::chrono::steady_clock::time_point SteadyNow() {
  return std::chrono::steady_clock::now();
}

class LossReport {
 public:
  enum class Cause { ReceiveBufferFull, QueueFull, Count };

  explicit LossReport(Throttle::Clock now = &SteadyNow) : throttle_(now) {}

  /// Counts `lost` more datagrams lost for `cause`.
  void Add(Cause cause, std::uint64_t lost);

  /// Tells what was counted since the last telling, unless that was less
  /// than a second ago.
  void TellIfDue();

  /// Tells what was counted since the last telling, now.
  void TellNow();

 private:
  std::array<std::uint64_t, static_cast<std::size_t>(Cause::Count)> untold_{};
  Throttle throttle_;
};

/// Datagrams dropped before parsing because their sender is not allowed.
/// Counted on whichever thread reads them; told by the listener's.
class RefusedSenders {
 public:
  explicit RefusedSenders(Throttle::Clock now = &SteadyNow) : throttle_(now) {}

  /// Whether `allowed` lets `source` be heard; counts it when not.
  bool Heard(const AllowedSenders& allowed, const IpAddress& source);

  void TellIfDue();
  void TellNow();

 private:
  std::atomic<std::uint64_t> untold_{0};
  std::mutex lastMutex_;  // both readers may refuse at once
  IpAddress last_;        // under lastMutex_
  Throttle throttle_;
};
