// Sockets.cpp - opening loopback sockets and reading what the kernel granted.
#include "Sockets.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

// 0 for anything but an IPv4 socket, which a descriptor of this process
// need not be.
std::uint16_t IPv4PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return address.sin_family == AF_INET ? ntohs(address.sin_port) : 0;
}

// This process's descriptor of the IPv4 socket on `port`; -1 when there is none.
int SocketOn(std::uint16_t port) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd >= 0 && IPv4PortOf(fd) == port) return fd;
  }
  return -1;
}

int ReceiveBufferOf(int fd) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
  return bytes;
}

std::uint32_t KernelDropsOf(int fd) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
  auto length = static_cast<socklen_t>(sizeof memory);
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &length) != 0) return 0;
  return memory[SK_MEMINFO_DROPS];
}

}  // namespace

void FailWithSocketError(const std::string& what) {
  throw std::runtime_error(what + ": " + WinsockErrorText(LastSocketError()));
}

SocketHandle OpenLoopbackSocket(std::uint16_t port) {
  SocketHandle socket = InvalidSocket;
  if (CreateUdpSocket(socket) != 0) FailWithSocketError("socket");
  if (BindUdpSocket(socket, "127.0.0.1", port) != 0) {
    const int error = LastSocketError();
    CloseUdpSocket(socket);
    SetLastSocketError(error);
    FailWithSocketError("bind 127.0.0.1:" + std::to_string(port));
  }
  return socket;
}

std::uint16_t FreeLoopbackPort() {
  const SocketHandle socket = OpenLoopbackSocket(0);
  const std::int32_t port = BoundPort(socket);
  CloseUdpSocket(socket);
  if (port <= 0) FailWithSocketError("no free port on 127.0.0.1");
  return static_cast<std::uint16_t>(port);
}

int ReceiveBufferOfSocketOn(std::uint16_t port) {
  const int fd = SocketOn(port);
  return fd < 0 ? 0 : ReceiveBufferOf(fd);
}

std::uint32_t KernelDropsOfSocketOn(std::uint16_t port) {
  const int fd = SocketOn(port);
  return fd < 0 ? 0 : KernelDropsOf(fd);
}
