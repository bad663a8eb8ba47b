// BacklogReader.h - the listener's second reader.
//
// While the host handles an event the listener reads nothing, and arriving
// datagrams wait in the system's receive buffer, which an unprivileged
// process cannot make large (a few hundred datagrams on a stock Linux). So a
// second thread watches: once the listener has been inside one delivery for
// a moment, it reads what arrives into the listener's backlog, which the
// listener then delivers, in arrival order, before it reads the socket again.
// A quick host costs it nothing but a look now and then while datagrams come;
// it rests while none come for a second, until the listener wakes it. Once
// reading, it waits for the socket itself, and while a burst flows it reads
// it in batches, so it keeps up with one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "AllowedSenders.h"
#include "DatagramQueue.h"
#include "ListenerThread.h"
#include "LossReport.h"
#include "udp.h"

class BacklogReader {
 public:
  /// What it shares with its listener, which outlives it.
  struct Shared {
    SocketHandle socket;
    /// Held by whoever reads the socket or the backlog.
    std::mutex& reads;
    DatagramQueue& backlog;
    /// Odd while the listener delivers (or waits for its turn to).
    const std::atomic<std::uint64_t>& deliveries;
    /// Set once the listener is asked to end: the reader's work is over.
    const std::atomic<bool>& ending;
    const AllowedSenders& allowed;
    RefusedSenders& refused;
  };

  explicit BacklogReader(const Shared& shared);
  ~BacklogReader() { Stop(); }
  BacklogReader(const BacklogReader&) = delete;
  BacklogReader& operator=(const BacklogReader&) = delete;

  /// Starts its thread; false when none can be made (the listener then
  /// reads alone, as before).
  bool Start();

  /// Ends its thread and waits for it; nothing of the socket is read after.
  /// Safe to call again.
  void Stop();

  /// Called by the listener with each batch: wakes the reader if it rests.
  void TrafficCame() {
    if (resting_.load(std::memory_order_relaxed)) WakeFromRest();
  }

  /// The system's count of datagrams it dropped on the socket, as this
  /// reader saw it (DatagramReceiver::DroppedSoFar).
  std::uint64_t DroppedSoFar() const { return receiver_ ? receiver_->DroppedSoFar() : 0; }

 private:
  void Run();
  void ReadDuring(std::uint64_t delivery);
  enum class Taken { Some, None, DeliveryOver };
  Taken TakeQueued(std::uint64_t delivery, std::span<Datagram> batch);
  bool Pause(std::chrono::microseconds wait);  // false once stopped
  bool Stopping();
  void Rest();
  void WakeFromRest();

  Shared shared_;
  std::unique_ptr<DatagramReceiver> receiver_;
  std::unique_ptr<ListenerThread> thread_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;
  std::atomic<bool> resting_{false};
  std::atomic<bool> stopped_{false};
};
