// posix/SocketTable.cpp - this process's bound UDP sockets, found among its
// open descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "SocketTable.h"

namespace {

// The bound IPv4 or IPv6 UDP socket behind `fd`, if it is one. A descriptor
// closed meanwhile by another thread just fails the calls.
std::optional<UdpEndpoint> BoundUdpEndpoint(int fd) {
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM) return {};
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (v4.sin_port == 0) return {};
    return UdpEndpoint{IpAddress::FromIPv4(ntohl(v4.sin_addr.s_addr)), ntohs(v4.sin_port), false};
  }
  if (address.ss_family != AF_INET6) return {};
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (v6.sin6_port == 0) return {};
  UdpEndpoint endpoint{{}, ntohs(v6.sin6_port), true};
  std::memcpy(endpoint.Address.Bytes.data(), v6.sin6_addr.s6_addr, endpoint.Address.Bytes.size());
  return endpoint;
}

}  // namespace

std::optional<std::vector<UdpSocketRow>> ListBoundUdpSockets() {
  DIR* descriptors = opendir("/proc/self/fd");
  if (!descriptors) return std::nullopt;
  std::vector<UdpSocketRow> rows;
  while (const dirent* entry = readdir(descriptors)) {
    const char* name = entry->d_name;
    int fd = -1;
    const auto [end, status] = std::from_chars(name, name + std::strlen(name), fd);
    if (status != std::errc() || *end != '\0' || fd == dirfd(descriptors)) continue;
    if (const auto endpoint = BoundUdpEndpoint(fd)) rows.push_back({*endpoint, OwnProcessId()});
  }
  closedir(descriptors);
  return rows;
}

std::uint32_t OwnProcessId() { return static_cast<std::uint32_t>(getpid()); }
