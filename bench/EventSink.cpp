// EventSink.cpp - waiting for a receiver's events to reach the host.
#include "EventSink.h"

#include <chrono>

#include "Timing.h"

namespace {

using namespace std::chrono_literals;

constexpr auto IdleGiveUp = 500ms;  // no event for this long: the rest are lost
constexpr auto EventsLimit = 10s;   // however slowly they trickle in

}  // namespace

long WaitForEvents(const EventSink& sink, long expected) {
  PollUntil([&] { return sink.Count() >= expected || NowNs() - sink.LastNs() > IdleGiveUp / 1ns; },
            EventsLimit, 1ms);
  return sink.Count();
}
