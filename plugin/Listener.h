// Listener.h - TUdpListener, the thread that owns the receiving socket.
//
// It binds one local address and port, receives datagrams of at most 256
// bytes and hands each one's text to the parser, whose handler (OnEvent) runs
// on the listener's thread, one event at a time, in arrival order.
#pragma once

#include <atomic>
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

/// Stops and frees a listener that was never handed on, as when its
/// setting-up fails half-way.
struct ListenerStopper {
  void operator()(TUdpListener* listener) const;
};
using OwnedListener = std::unique_ptr<TUdpListener, ListenerStopper>;

class TUdpListener {
 public:
  /// Made suspended: set Port, BoundIP, OnEvent and Turn, then Resume.
  TUdpListener();
  TUdpListener(const TUdpListener&) = delete;
  TUdpListener& operator=(const TUdpListener&) = delete;

  TEventProc OnEvent = nullptr;
  std::int32_t Port = 0;
  std::string BoundIP;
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

  /// Starts the thread. False when no thread can be made: the listener then
  /// never runs, and the caller shows ListenerThreadError. Once the thread
  /// runs, its event's handling may stop and free the listener at any time,
  /// so Resume touches nothing of it after starting the thread.
  bool Resume();

  /// Requests the end, wakes a waiting receive, waits for the thread and
  /// destroys the listener. Called from a thread the listener is itself
  /// waiting for (its own, from inside OnEvent, or the window thread that is
  /// handling its event right now), it cannot wait: the listener then
  /// finishes the event in hand, ends and frees itself, and its thread is
  /// reaped by ReapEndedThreads or WaitForAllEnded.
  void StopAndFree();

  /// Parses one datagram's text and calls OnEvent for its event.
  void ProcessMessage(std::string_view Text) const { ::ProcessMessage(Text, OnEvent); }

  /// Returns once every listener thread has really ended, those left to end
  /// by themselves included, so that nothing of ours runs once the library
  /// unloads. A thread that waits for the caller (see StopAndFree) cannot be
  /// waited for: it is left to end once the caller returns to it, and a later
  /// call, or the library's unload off Windows, waits for it.
  static void WaitForAllEnded();

  /// Releases the threads of stopped listeners that have ended by now, so
  /// that a host that stops and starts from inside its handling for hours
  /// keeps a bounded number of them. Never waits for a running one.
  static void ReapEndedThreads();

  /// How many threads of stopped listeners are kept until they are reaped;
  /// for tests.
  static std::size_t StoppedThreadsKept();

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
  ~TUdpListener();  // only through StopAndFree

  void ThreadBody();
  void Execute();
  void StartReader();
  void StopReader();
  void ReceiveLoop();
  int ReceiveNext(std::span<Datagram> batch);
  void Deliver(std::span<const Datagram> batch);
  void Fail();
  void CountLosses();
  void TellLossesAtStop();

  std::atomic<bool> terminated_{false};
  std::mutex publishing_;                // held by Resume until thread_ is set
  std::atomic<bool> endClaimed_{false};  // first of owner and thread to let go
  std::atomic<int> receiveBufferBytes_{0};
  std::atomic<std::int32_t> listeningPort_{0};
  SocketHandle Socket = InvalidSocket;
  std::unique_ptr<DatagramReceiver> receiver_;
  int receiverError_ = 0;
  LossReport losses_;
  std::uint64_t systemDropsCounted_ = 0;
  std::uint64_t backlogDropsCounted_ = 0;
  RefusedSenders refused_;
  // The second reader: it reads into the backlog while this one delivers.
  std::mutex reads_;                          // held by whoever reads the socket or the backlog
  std::unique_ptr<DatagramQueue> backlog_;    // made with the second reader
  std::atomic<std::uint64_t> deliveries_{0};  // odd while delivering
  std::unique_ptr<BacklogReader> reader_;
  std::unique_ptr<ListenerThread> thread_;
};
