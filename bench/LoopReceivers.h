// LoopReceivers.h - receivers (b) and (c): plain receive loops, no parser, no plug-in.
#pragma once

#include <cstdint>
#include <stop_token>
#include <thread>

#include "EventSink.h"
#include "Receiver.h"
#include "udp.h"

/// Reads datagrams from `socket` until `stop`, handing each one's PARAM to `sink`.
using ReceiveLoop = void (*)(SocketHandle socket, EventSink& sink, const std::stop_token& stop);

/// (b): one blocking recv per datagram.
void ReceiveOneByOne(SocketHandle socket, EventSink& sink, const std::stop_token& stop);

/// (c): the plug-in's own DatagramReceiver (recvmmsg, up to 64 a call),
/// without the parser or the host's delivery.
void ReceiveBatched(SocketHandle socket, EventSink& sink, const std::stop_token& stop);

/// A socket with the plug-in's receive buffer request and a thread running
/// `loop` on it, from each Start to the next Stop.
class LoopReceiver final : public Receiver {
 public:
  LoopReceiver(std::uint16_t port, EventSink& sink, ReceiveLoop loop)
      : port_(port), sink_(sink), loop_(loop) {}
  ~LoopReceiver() override;
  LoopReceiver(const LoopReceiver&) = delete;
  LoopReceiver& operator=(const LoopReceiver&) = delete;

  void Start() override;
  void Stop() override;

 private:
  std::uint16_t port_;
  EventSink& sink_;
  ReceiveLoop loop_;
  SocketHandle socket_ = InvalidSocket;
  std::jthread thread_;
};
