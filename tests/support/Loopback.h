// Loopback.h - real sockets on 127.0.0.1 for tests: a free port and a sender.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "udp.h"

/// A port nobody held a moment ago: bind 127.0.0.1 port 0 and ask.
inline std::int32_t FreeLoopbackPort() {
  SocketHandle s = InvalidSocket;
  EXPECT_EQ(CreateUdpSocket(s), 0) << "error " << LastSocketError();
  EXPECT_EQ(BindUdpSocket(s, "127.0.0.1", 0), 0) << "error " << LastSocketError();
  const std::int32_t port = BoundPort(s);
  CloseUdpSocket(s);
  EXPECT_GT(port, 0);
  return port;
}

/// Sends `text` as one datagram to 127.0.0.1:`port` through the socket
/// routines; fails the test when it cannot.
inline void SendDatagram(std::int32_t port, std::string_view text) {
  SocketHandle s = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(s), 0) << "error " << LastSocketError();
  EXPECT_EQ(SendUdpText(s, "127.0.0.1", port, text), static_cast<int>(text.size()))
      << "error " << LastSocketError() << " sending '" << text << "'";
  CloseUdpSocket(s);
}
