// posix/SocketTable.cpp - this process's bound UDP sockets, found among its
// open descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "SocketTable.h"

namespace {

// Visits the numeric names in a /proc directory; false when it cannot be
// opened. Listing descriptors, the directory's own is skipped.
enum class Listing { Descriptors, Threads };

template <typename Visit>
bool ForEachNumber(const char* directory, Listing listing, Visit visit) {
  DIR* entries = opendir(directory);
  if (!entries) return false;
  while (const dirent* entry = readdir(entries)) {
    const char* name = entry->d_name;
    int number = -1;
    const auto [end, status] = std::from_chars(name, name + std::strlen(name), number);
    if (status != std::errc() || *end != '\0' ||
        (listing == Listing::Descriptors && number == dirfd(entries))) {
      continue;
    }
    visit(number);
  }
  closedir(entries);
  return true;
}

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

// The row for `fd` if it is a bound UDP socket: its endpoint, this process,
// and the socket's inode, which tells it from every other.
std::optional<UdpSocketRow> BoundUdpSocket(int fd) {
  const std::optional<UdpEndpoint> endpoint = BoundUdpEndpoint(fd);
  if (!endpoint) return {};
  struct stat status {};
  if (fstat(fd, &status) != 0) return {};
  return UdpSocketRow{*endpoint, OwnProcessId(), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

std::optional<std::vector<UdpSocketRow>> ListBoundUdpSockets() {
  std::vector<UdpSocketRow> rows;
  const bool listed = ForEachNumber("/proc/self/fd", Listing::Descriptors, [&rows](int fd) {
    if (const auto row = BoundUdpSocket(fd)) rows.push_back(*row);
  });
  if (!listed) return std::nullopt;
  return rows;
}

std::optional<std::vector<std::uint32_t>> ListOwnThreads() {
  std::vector<std::uint32_t> threads;
  const bool listed = ForEachNumber("/proc/self/task", Listing::Threads, [&threads](int thread) {
    threads.push_back(static_cast<std::uint32_t>(thread));
  });
  if (!listed) return std::nullopt;
  return threads;
}

std::uint32_t OwnProcessId() { return static_cast<std::uint32_t>(getpid()); }
