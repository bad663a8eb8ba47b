// BacklogReader.h - the listener's second reader.
//
// While the host handles an event the listener reads nothing, and arriving
// datagrams wait in the system's receive buffer, which an unprivileged
// process cannot make large (a few hundred datagrams on a stock Linux). So a
// second thread stands by: once the listener has been inside one delivery
// for DeliveryAlarm::Patience, its alarm wakes this reader, which reads what
// arrives into the listener's backlog; the listener delivers that, in
// arrival order, before it reads the socket again. A quick host costs the
// reader nothing: it sleeps until a delivery lasts. While one does, it reads
// without pausing as long as datagrams keep coming, waits on the socket
// after a short quiet, and tells the datagrams lost meanwhile, since the
// listener's thread is inside the handling and cannot.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "AllowedSenders.h"
#include "DatagramQueue.h"
#include "DeliveryAlarm.h"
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

  /// Starts its thread; false when none can be made (the listener then
  /// reads alone, as before).
  bool Start();

  /// Ends its thread and waits for it; nothing of the socket is read after.
  /// Safe to call again.
  void Stop();

  /// The listener, with the deliveries count just made odd: a delivery
  /// begins, and the reader wakes if it lasts. Does nothing once stopped.
  void DeliveryBegins();
  /// The listener, with the count just made even again.
  void DeliveryEnded();

  /// The system's count of datagrams it dropped on the socket, as this
  /// reader saw it (DatagramReceiver::DroppedSoFar).
  std::uint64_t DroppedSoFar() const { return receiver_ ? receiver_->DroppedSoFar() : 0; }

 private:
  enum class Taken { Some, None, DeliveryOver };
  void Run();
  void ReadDuring(std::uint64_t delivery);
  Taken TakeQueued(std::uint64_t delivery);
  bool Ending() const;

  Shared shared_;
  std::unique_ptr<DatagramReceiver> receiver_;
  // Freed by Stop, so that a stopped listener kept for a while holds no
  // descriptor; the listener may still end a delivery meanwhile.
  std::mutex alarmMutex_;
  std::unique_ptr<DeliveryAlarm> alarm_;  // under alarmMutex_, except on the reader's thread
  std::unique_ptr<ListenerThread> thread_;
  std::array<Datagram, DatagramReceiver::MaxBatch> batch_;
  std::atomic<bool> stopping_{false};
};
