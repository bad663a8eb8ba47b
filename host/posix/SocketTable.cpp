// posix/SocketTable.cpp - this process's bound UDP sockets, found among its
// open descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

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

// The inode of the socket behind `fd`, from its /proc link ("socket:[N]"):
// read by name, not through the descriptor, which the plug-in's thread may
// be opening or closing at this moment.
std::optional<std::uint64_t> SocketInode(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[64];
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  constexpr std::string_view Prefix = "socket:[";
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return {};
  const std::string_view text(target, static_cast<std::size_t>(length));
  if (!text.starts_with(Prefix) || !text.ends_with(']')) return {};
  std::uint64_t inode = 0;
  const char* digits = text.data() + Prefix.size();
  const char* end = text.data() + text.size() - 1;
  const auto [stop, status] = std::from_chars(digits, end, inode);
  if (status != std::errc() || stop != end) return {};
  return inode;
}

// The row for `fd` if it is a bound UDP socket: its endpoint, this process,
// and the socket's inode, which tells it from every other.
std::optional<UdpSocketRow> BoundUdpSocket(int fd) {
  const std::optional<UdpEndpoint> endpoint = BoundUdpEndpoint(fd);
  if (!endpoint) return {};
  const std::optional<std::uint64_t> inode = SocketInode(fd);
  if (!inode) return {};
  return UdpSocketRow{*endpoint, OwnProcessId(), *inode};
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
