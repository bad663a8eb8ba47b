// EventSink.cpp - counting, stamping and holding events as a host would.
#include "EventSink.h"

#include <chrono>

#include "Timing.h"

namespace {

using namespace std::chrono_literals;

constexpr auto IdleGiveUp = 500ms;  // no event for this long: the rest are lost
constexpr auto EventsLimit = 10s;   // however slowly they trickle in
constexpr auto HoldLimit = 10s;     // the busy host lets go by itself
constexpr auto HeldLimit = 2s;      // for the first event to reach the host

}  // namespace

void EventSink::HoldNextEvent() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_ = false;
  }
  holdNext_.store(true);
}

bool EventSink::WaitUntilHeld() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, HeldLimit, [this] { return held_; });
}

std::int64_t EventSink::Release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
  return NowNs();
}

void EventSink::Hold() {
  std::unique_lock lock(mutex_);
  held_ = true;
  changed_.notify_all();
  changed_.wait_for(lock, HoldLimit, [this] { return released_; });
}

long WaitForEvents(const EventSink& sink, long expected) {
  PollUntil([&] { return sink.Count() >= expected || NowNs() - sink.LastNs() > IdleGiveUp / 1ns; },
            EventsLimit, 1ms);
  return sink.Count();
}
