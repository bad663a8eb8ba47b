// LossReport.h - datagrams lost before they could be handled, told to the
// user with their number and why, at most about once a second so that a
// flood of losses does not become a flood of lines, and at once at a stop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

class LossReport {
 public:
  enum class Cause { ReceiveBufferFull, Count };

  /// Counts `lost` more datagrams lost for `cause`.
  void Add(Cause cause, std::uint64_t lost);

  /// Tells what was counted since the last telling, unless that was less
  /// than a second ago.
  void TellIfDue();

  /// Tells what was counted since the last telling, now.
  void TellNow();

 private:
  std::array<std::uint64_t, static_cast<std::size_t>(Cause::Count)> untold_{};
  bool told_ = false;
  std::chrono::steady_clock::time_point lastTold_{};
};
