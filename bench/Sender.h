// Sender.h - the bench's sender: single datagrams and bursts to the receivers' port.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "udp.h"

/// The datagram every measurement sends, with `param` as its PARAM.
std::string EventText(int param);

/// Sends to 127.0.0.1:`port` over its own socket, straight through the
/// system calls: what the sender costs is no part of any figure.
class Sender {
 public:
  explicit Sender(std::uint16_t port);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void Send(std::string_view text) const;

  /// `count` copies of `text`, as fast as the kernel takes them.
  void SendBurst(std::string_view text, int count) const;

  /// EventText(0) to EventText(count - 1), as fast as the kernel takes them.
  void SendNumberedBurst(int count) const;

 private:
  SocketHandle socket_ = InvalidSocket;
  sockaddr_in to_;
};
