// Listener.h - TUdpListener, the thread that owns the receiving socket.
//
// It binds one local address and port, receives datagrams of at most 256
// bytes and hands each one's text to the parser, whose handler (OnEvent) runs
// on the listener's thread, one event at a time, in arrival order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "AllowedSenders.h"
#include "BacklogReader.h"
#include "DatagramQueue.h"
#include "DeliveryTurn.h"
#include "EventText.h"
#include "ListenerThread.h"
#include "LossReport.h"
#include "udp.h"

/// What the error box says when no listener thread can be made.
inline constexpr std::string_view ListenerThreadError = "Unable to start the listener thread.";

class TUdpListener;

/// Stops and frees a listener its owner holds alone (tests, the benchmark).
struct ListenerStopper {
  void operator()(TUdpListener* listener) const;
};
using OwnedListener = std::unique_ptr<TUdpListener, ListenerStopper>;

/// A listener's life: made, then Resume runs its thread, which sets its socket
/// up and receives; Retire ends that (from any thread, at once), ReleaseAddress
/// closes its socket, WaitForEnd waits for its thread, and it is deleted. The
/// plug-in's entry points (EntryPointStates.cpp) take each step themselves;
/// an owner that holds a listener alone calls StopAndFree.
class TUdpListener {
 public:
  /// Made suspended: set Port, BoundIP, OnEvent and Turn, then Resume.
  TUdpListener();
  TUdpListener(const TUdpListener&) = delete;
  TUdpListener& operator=(const TUdpListener&) = delete;
  /// Only once its thread has ended (WaitForEnd), or when it never ran.
  ~TUdpListener();

  TEventProc OnEvent = nullptr;
  std::int32_t Port = 0;
  std::string BoundIP;
  /// Where a group BoundIP is joined: an interface's name or one of its
  /// addresses; empty for the system's choice.
  std::string MulticastInterface;
  /// Taken around each delivery when set, so that this listener's events
  /// never overlap those of another listener sharing it (the host's).
  DeliveryTurn* Turn = nullptr;
  /// Who is heard; the others' datagrams are dropped before parsing.
  AllowedSenders Allowed;
  /// What the listener asks for its receive buffer.
  int ReceiveBufferWanted = ReceiveBufferRequest;
  /// The most bytes of datagrams its second reader keeps while the host is
  /// busy (DatagramQueue); 0 for no second reader, so that a burst waits in
  /// the system's buffer alone.
  std::size_t BacklogLimit = DatagramQueue::Limit;
  /// Called by the listener's thread as its last look at the listener, for
  /// an owner that lets some of its listeners free themselves: true when the
  /// thread is to delete the listener now. Unset: the owner frees it.
  bool (*OnThreadEnd)(TUdpListener& listener) = nullptr;

  /// Starts the thread. False when no thread can be made: the listener then
  /// never runs, and the caller shows ListenerThreadError.
  bool Resume();

  /// Ends the listening, from any thread, under any lock, at once: no
  /// delivery begins after it, and a waiting receive or wait for the turn
  /// returns. Never waits and never fails.
  void Retire();

  /// Lets go of the address once retired: the second reader stopped, losses
  /// told, the socket closed. Safe from any thread, several at once. It never
  /// waits for a handling: a listener inside a delivery has its socket closed
  /// by the caller; otherwise its own thread, woken by Retire, closes it.
  void ReleaseAddress();

  /// True when waiting for the thread's end would wait for the caller (see
  /// ListenerThread::WaitsForCaller); false when it never ran.
  bool WaitsForCaller() const;

  /// Returns once the thread has really ended (at once when it never ran).
  /// Several threads may wait at once; never the one it waits for.
  void WaitForEnd();

  /// True once the thread has ended or never ran.
  bool HasEnded() const;

  /// Keeps the library loaded for the thread until its very end (see
  /// ListenerThread::HoldLibraryUntilEnd).
  void HoldLibraryUntilEnd();

  /// Retires the listener, lets go of its address and, unless called from a
  /// thread it waits for, waits for its end and deletes it. From inside its
  /// own handling it cannot wait: the listener then finishes the event in
  /// hand, ends and frees itself (WaitForAllEnded waits for that).
  void StopAndFree();

  /// Returns once every listener left to free itself by StopAndFree has.
  static void WaitForAllEnded();

  /// Parses one datagram's text and calls OnEvent for its event.
  void ProcessMessage(std::string_view Text) const { ::ProcessMessage(Text, OnEvent); }

  /// What the listener asks for its receive buffer: a few MiB let a burst
  /// wait in the socket while the host handles an event.
  static constexpr int ReceiveBufferRequest = 8 * 1024 * 1024;

  /// What the kernel granted for the receive buffer; tells how large a burst
  /// can wait while the host is busy. 0 until the socket is set up.
  int ReceiveBufferBytes() const { return receiveBufferBytes_.load(); }

  /// The port the listener receives on, the one the system chose when Port
  /// is 0; 0 until it is set up to receive, and again once it has failed.
  std::int32_t ListeningPort() const { return listeningPort_.load(); }

  /// The most bytes its backlog held at once (DatagramQueue).
  std::size_t BacklogPeakBytes() const { return backlog_ ? backlog_->PeakBytes() : 0; }

 private:
  // Where the listener's thread is; the socket is touched only while
  // Receiving or SettingUp, by that thread, so in the other phases another
  // thread may close it.
  enum class Phase { NotRunning, SettingUp, Receiving, Delivering, Ended };

  void ThreadBody();
  void Execute();
  void StartReader();
  void StopReader();
  void ReceiveLoop();
  int ReceiveNext(std::span<Datagram> batch);
  bool EnterPhase(Phase next);
  void Deliver(std::span<const Datagram> batch);
  void Fail();
  void LetGoOfAddress();
  void CountLosses();
  void TellLossesIfDue();
  void TellLossesAtStop();
  void FreeWhenEnded();

  std::atomic<bool> terminated_{false};
  std::mutex publishing_;  // held by Resume until thread_ is set
  mutable std::mutex phaseMutex_;
  std::condition_variable addressReleased_;
  Phase phase_ = Phase::NotRunning;      // under phaseMutex_
  bool addressHeld_ = false;             // under phaseMutex_: the socket is open
  std::atomic<bool> endClaimed_{false};  // StopAndFree: first of owner and thread to let go
  std::atomic<int> receiveBufferBytes_{0};
  std::atomic<std::int32_t> listeningPort_{0};
  SocketHandle Socket = InvalidSocket;
  std::unique_ptr<DatagramReceiver> receiver_;
  int receiverError_ = 0;
  // The second reader: it reads into the backlog while this one delivers,
  // and tells the losses meanwhile.
  std::mutex reads_;   // held by whoever reads the socket or the backlog, or counts losses
  LossReport losses_;  // under reads_
  std::uint64_t systemDropsCounted_ = 0;   // under reads_
  std::uint64_t backlogDropsCounted_ = 0;  // under reads_
  RefusedSenders refused_;
  std::unique_ptr<DatagramQueue> backlog_;    // made with the second reader
  std::atomic<std::uint64_t> deliveries_{0};  // odd while delivering
  std::unique_ptr<BacklogReader> reader_;
  std::unique_ptr<ListenerThread> thread_;
};
