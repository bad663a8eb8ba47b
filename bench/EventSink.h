// EventSink.h - the host stand-in every receiver hands its events to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "Timing.h"

/// Takes events on the receiving thread, as a quick host would: counts them,
/// stamps the last and records arrival times by PARAM.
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
  }

  long Count() const { return count_.load(); }
  /// When the last event came, in NowNs time.
  std::int64_t LastNs() const { return lastNs_.load(); }
  void ResetCount() { count_.store(0); }

 private:
  std::span<std::int64_t> arrivals_;
  std::atomic<long> count_{0};
  std::atomic<std::int64_t> lastNs_{0};
};

/// Returns the count once `expected` events came, or none came for 500 ms
/// (the rest are lost), or 10 s passed however slowly they trickled in.
long WaitForEvents(const EventSink& sink, long expected);
