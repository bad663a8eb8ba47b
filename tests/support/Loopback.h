// Loopback.h - real sockets on 127.0.0.1 for tests: a sender, and a port for
// a test that must name its port.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>

#include "udp.h"

/// Sends `text` as one datagram to `address`:`port` through the socket
/// routines; fails the test when it cannot.
inline void SendDatagramTo(const char* address, std::int32_t port, std::string_view text) {
  SocketHandle s = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(s), 0) << "error " << LastSocketError();
  EXPECT_EQ(SendUdpText(s, address, port, text), static_cast<int>(text.size()))
      << "error " << LastSocketError() << " sending '" << text << "'";
  CloseUdpSocket(s);
}

/// Sends `text` to 127.0.0.1:`port` from a socket bound to `source`.
inline void SendDatagramFrom(const char* source, std::int32_t port, std::string_view text) {
  SocketHandle s = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(s), 0) << "error " << LastSocketError();
  EXPECT_EQ(BindUdpSocket(s, source, 0), 0)
      << "error " << LastSocketError() << " binding " << source;
  EXPECT_EQ(SendUdpText(s, "127.0.0.1", port, text), static_cast<int>(text.size()))
      << "error " << LastSocketError() << " sending '" << text << "'";
  CloseUdpSocket(s);
}

/// Sends `text` as one datagram to 127.0.0.1:`port`.
inline void SendDatagram(std::int32_t port, std::string_view text) {
  SendDatagramTo("127.0.0.1", port, text);
}

/// For code that reads its port from a file, so cannot be given port 0: a
/// port found free, from below the ranges systems pick from for port 0
/// (Linux from 32768, Windows from 49152), so that no socket asking for any
/// free port can be given it meanwhile. Picked at random, so that tests run
/// in parallel seldom try the same one; 0 when none was free.
inline std::int32_t UnpickedPort() {
  constexpr int First = 20000, Count = 12000;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<std::int32_t>(First + random() % Count);
    SocketHandle probe = InvalidSocket;
    if (CreateUdpSocket(probe) != 0) return 0;
    const bool free = BindUdpSocket(probe, "127.0.0.1", port) == 0;
    CloseUdpSocket(probe);
    if (free) return port;
  }
  return 0;
}
