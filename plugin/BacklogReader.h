// BacklogReader.h - the listener's second reader.
//
// While the host handles an event the listener reads nothing, and arriving
// datagrams wait in the system's receive buffer, which an unprivileged
// process cannot make large (a few hundred datagrams on a stock Linux). So a
// second thread watches: once the listener has been inside one delivery for
// a moment, it reads what arrives into the listener's backlog, which the
// listener then delivers, in arrival order, before it reads the socket again.
//
// It rests while no delivery happens, and the listener wakes it as one
// begins. Rare events let it rest again right after one look; events that
// come often keep it watching between them, so that the listener's thread
// never pays a wake-up per event. While a handling lasts it reads without
// pausing as long as datagrams keep coming, waits on the socket after a
// short quiet, and tells the datagrams lost meanwhile, since the listener's
// thread is inside the handling and cannot.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "AllowedSenders.h"
#include "DatagramQueue.h"
#include "DatagramWait.h"
#include "ListenerThread.h"
#include "LossReport.h"
#include "udp.h"

class BacklogReader {
 public:
  /// What it shares with its listener, which outlives it.
  struct Shared {
    SocketHandle socket;
    /// Held by whoever reads the socket or the backlog, or counts losses.
    std::mutex& reads;
    DatagramQueue& backlog;
    /// Odd while the listener delivers (or waits for its turn to).
    const std::atomic<std::uint64_t>& deliveries;
    /// Set once the listener is asked to end: the reader's work is over.
    const std::atomic<bool>& ending;
    const AllowedSenders& allowed;
    RefusedSenders& refused;
    /// Counts what was lost and tells it when due; called with `reads` held.
    std::function<void()> tellLossesIfDue;
  };

  explicit BacklogReader(const Shared& shared);
  ~BacklogReader() { Stop(); }
  BacklogReader(const BacklogReader&) = delete;
  BacklogReader& operator=(const BacklogReader&) = delete;

  /// Starts its thread, on the listener's thread before it delivers; false
  /// when none can be made (the listener then reads alone, as before).
  bool Start();

  /// Ends its thread and waits for it; nothing of the socket is read after.
  /// Safe to call again.
  void Stop();

  /// The listener, with the deliveries count just made odd: wakes the
  /// reader if it rests.
  void DeliveryBegins() {
    if (resting_.load()) WakeFromRest();
  }

  /// The system's count of datagrams it dropped on the socket, as this
  /// reader saw it (DatagramReceiver::DroppedSoFar).
  std::uint64_t DroppedSoFar() const { return receiver_ ? receiver_->DroppedSoFar() : 0; }

 private:
  enum class Taken { Some, None, DeliveryOver };
  void Run(std::uint64_t seen);
  bool Rest(std::uint64_t seen);
  void WakeFromRest();
  bool Watch(std::chrono::steady_clock::duration keepWatching, std::uint64_t& seen);
  void ReadDuring(std::uint64_t delivery);
  Taken TakeQueued(std::uint64_t delivery);
  bool Pause(std::chrono::microseconds wait);  // false once stopped
  bool Ending() const;

  Shared shared_;
  std::unique_ptr<DatagramReceiver> receiver_;
  std::unique_ptr<DatagramWait> wait_;  // freed by Stop: a kept listener holds no descriptor
  std::unique_ptr<ListenerThread> thread_;
  std::array<Datagram, DatagramReceiver::MaxBatch> batch_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;  // under mutex_
  std::atomic<bool> stopped_{false};
  std::atomic<bool> resting_{false};
};
