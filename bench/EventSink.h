// EventSink.h - the host stand-in every receiver hands its events to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "Timing.h"

/// Takes events on the receiving thread: counts them, stamps the last,
/// records arrival times by PARAM and can keep the host busy with one event,
/// as a slow host would.
class EventSink {
 public:
  /// Only while no receiver runs: the receiving thread reads it unguarded.
  void RecordArrivalsIn(std::span<std::int64_t> arrivals) { arrivals_ = arrivals; }

  /// One event, called on the receiving thread. Inline, so that the plain
  /// loops pay no call for it.
  void OnEvent(std::int32_t param) {
    const std::int64_t now = NowNs();
    if (param >= 0 && static_cast<std::size_t>(param) < arrivals_.size()) {
      arrivals_[static_cast<std::size_t>(param)] = now;
    }
    lastNs_.store(now);
    count_.fetch_add(1);
    if (holdNext_.load(std::memory_order_relaxed) && holdNext_.exchange(false)) Hold();
  }

  long Count() const { return count_.load(); }
  /// When the last event came, in NowNs time.
  std::int64_t LastNs() const { return lastNs_.load(); }
  void ResetCount() { count_.store(0); }

  /// The next event keeps the receiving thread until Release (or a limit of
  /// 10 s, so that a run always ends).
  void HoldNextEvent();
  /// False when no event came to be held within 2 s.
  bool WaitUntilHeld();
  /// Lets the held event go; returns when, in NowNs time.
  std::int64_t Release();

 private:
  void Hold();

  std::span<std::int64_t> arrivals_;
  std::atomic<long> count_{0};
  std::atomic<std::int64_t> lastNs_{0};
  std::atomic<bool> holdNext_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

/// Returns the count once `expected` events came, or none came for 500 ms
/// (the rest are lost), or 10 s passed however slowly they trickled in.
long WaitForEvents(const EventSink& sink, long expected);
