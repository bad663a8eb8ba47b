// DeliveryAlarm.h - what wakes the second reader: a handling that lasts.
//
// The listener sets the alarm as it begins delivering a batch and clears it
// once the host handled them, so a quick host costs the listener two calls
// to the system per batch and the reader nothing at all: the reader sleeps
// until a delivery has lasted Patience, however rarely or often events come.
// While one lasts, the reader waits on the socket through the same object,
// so that a stop wakes either wait at once.
// posix/DeliveryAlarm.cpp: a timerfd and an eventfd under poll;
// win32/DeliveryAlarm.cpp: a waitable timer and an event.
#pragma once

#include <chrono>
#include <memory>

#include "udp.h"

class DeliveryAlarm {
 public:
  /// nullptr when the platform refuses one (the listener then reads alone).
  static std::unique_ptr<DeliveryAlarm> Create();
  virtual ~DeliveryAlarm() = default;

  /// How long a delivery lasts before the alarm rings: long enough that a
  /// quick host's batch never reaches it, short beside the time a burst
  /// takes to fill a stock receive buffer (about a millisecond).
  static const std::chrono::microseconds Patience;

  /// The listener, as a delivery begins: rings after Patience unless
  /// cleared first.
  virtual void Set() = 0;
  /// The listener, as the delivery ends. A ring that came just before may
  /// still wake the reader once; it then finds no delivery and sleeps again.
  virtual void Clear() = 0;

  enum class Woken { Rang, Readable, TimedOut, Ended };

  /// The reader: sleeps until the alarm rings (Rang) or End (Ended).
  virtual Woken WaitForRing() = 0;

  /// The reader, while a delivery lasts: until a datagram is queued on `s`
  /// (Readable), `limit` passed (TimedOut) or End (Ended).
  virtual Woken WaitForDatagram(SocketHandle s, std::chrono::milliseconds limit) = 0;

  /// From any thread: every wait returns Ended, now and from then on.
  virtual void End() = 0;
};
