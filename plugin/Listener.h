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
#include <string>
#include <string_view>

#include "EventText.h"
#include "ListenerThread.h"
#include "udp.h"

class TUdpListener {
 public:
  /// Made suspended: set Port, BoundIP and OnEvent, then Resume.
  TUdpListener();
  TUdpListener(const TUdpListener&) = delete;
  TUdpListener& operator=(const TUdpListener&) = delete;

  TEventProc OnEvent = nullptr;
  std::int32_t Port = 0;
  std::string BoundIP;

  void Resume();

  /// Starts the thread; when no thread can be made, shows the error box
  /// and the listener never runs.
  /// Requests the end, wakes a waiting receive, waits for the thread and
  /// destroys the listener. Called from a thread the listener is itself
  /// waiting for (its own, from inside OnEvent, or the window thread that is
  /// handling its event right now), it cannot wait: the listener then
  /// finishes the event in hand, ends and frees itself, and WaitForAllEnded
  /// waits for its thread.
  void StopAndFree();

  /// Parses one datagram's text and calls OnEvent for its event.
  void ProcessMessage(std::string_view Text) const { ::ProcessMessage(Text, OnEvent); }

  /// Returns once every listener thread has really ended, those left to end
  /// by themselves included, so that nothing of ours runs once the library
  /// unloads. A thread that waits for the caller (see StopAndFree) cannot be
  /// waited for: it is left to end once the caller returns to it, and a later
  /// call, or the library's unload off Windows, waits for it.
  static void WaitForAllEnded();

  /// What the listener asks for its receive buffer: a few MiB let a burst
  /// wait in the socket while the host handles an event.
  static constexpr int ReceiveBufferRequest = 8 * 1024 * 1024;

  /// What the kernel granted for the receive buffer; tells how large a burst
  /// can wait while the host is busy. 0 until the socket is set up.
  int ReceiveBufferBytes() const { return receiveBufferBytes_.load(); }

  /// The port the listener receives on, the one the system chose when Port
  /// is 0; 0 until its socket is set up, and again once it has failed.
  std::int32_t ListeningPort() const { return listeningPort_.load(); }

 private:
  ~TUdpListener();  // only through StopAndFree

  void ThreadBody();
  void Execute();
  void ReceiveLoop();
  void Fail();

  std::atomic<bool> terminated_{false};
  std::mutex publishing_;                // held by Resume until thread_ is set
  std::atomic<bool> endClaimed_{false};  // first of owner and thread to let go
  std::atomic<int> receiveBufferBytes_{0};
  std::atomic<std::int32_t> listeningPort_{0};
  SocketHandle Socket = InvalidSocket;
  std::unique_ptr<DatagramReceiver> receiver_;
  int receiverError_ = 0;
  std::unique_ptr<ListenerThread> thread_;
};
