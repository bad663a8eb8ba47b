// SpinningReader.h - the reference for a burst: a reader that never sleeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "udp.h"

/// A socket bound to 127.0.0.1:`port` and a thread on `core` that takes what
/// is queued on it, up to 64 datagrams a call, without ever waiting, from
/// construction to destruction: about the most one core can save of a burst
/// with the receive buffer it has. It counts the datagrams and nothing more.
class SpinningReader {
 public:
  /// Returns once the thread reads. Throws when the port is taken or the
  /// thread never started.
  SpinningReader(std::uint16_t port, int receiveBufferWanted, int core);
  ~SpinningReader();
  SpinningReader(const SpinningReader&) = delete;
  SpinningReader& operator=(const SpinningReader&) = delete;

  long Received() const { return received_.load(); }

 private:
  void Run(const std::stop_token& stop, int core);

  SocketHandle socket_ = InvalidSocket;
  std::atomic<long> received_{0};
  std::atomic<bool> reading_{false};
  std::jthread thread_;
};
