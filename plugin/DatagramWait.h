// DatagramWait.h - the second reader's wait on the socket, which a stop ends.
//
// While the host's handling of an event lasts and nothing arrives, the
// second reader waits for the next datagram; a stop must end that wait at
// once, without closing the socket, which the listener still owns.
// posix/DatagramWait.cpp: poll on the socket and an eventfd;
// win32/DatagramWait.cpp: select in short slices and an event.
#pragma once

#include <chrono>
#include <memory>

#include "udp.h"

class DatagramWait {
 public:
  /// nullptr when the platform refuses one (the listener then reads alone).
  static std::unique_ptr<DatagramWait> Create();
  virtual ~DatagramWait() = default;

  /// How often a reader that watches the listener looks: about the shortest
  /// wait the platform's timers keep to without spinning.
  static const std::chrono::microseconds ShortestWait;

  enum class Woken { Readable, TimedOut, Ended };

  /// Until a datagram is queued on `s` (Readable), `limit` passed
  /// (TimedOut) or End was called (Ended).
  virtual Woken ForDatagram(SocketHandle s, std::chrono::milliseconds limit) = 0;

  /// From any thread: every wait returns Ended, now and from then on.
  virtual void End() = 0;
};
