// posix/udp.cpp - the socket primitives over BSD sockets (IPv4 and IPv6, UDP).
//
// The error box and the listener speak Windows Sockets numbers, so every
// errno and look-up failure is translated once, here.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "udp.h"
#include "udp_native.h"

namespace {

thread_local int lastError = 0;

struct ErrnoTwin {
  int Errno;
  int Wsa;
};

// Each errno that has a Windows Sockets twin.
constexpr ErrnoTwin ErrnoTwins[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},
    {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},  {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
    {ELOOP, 10062},           {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},    {EUSERS, 10068},
    {EDQUOT, 10069},          {ESTALE, 10070},       {EREMOTE, 10071},
    {ENFILE, 10024},          {ENOMEM, 10055},
};

constexpr int WsaSysCallFailure = 10107;  // an errno without a twin
constexpr int WsaHostNotFound = 11001;
constexpr int WsaTryAgain = 11002;
constexpr int WsaNoRecovery = 11003;
constexpr int WsaNoData = 11004;

int WsaErrorOfErrno(int error) {
  for (const ErrnoTwin& twin : ErrnoTwins) {
    if (twin.Errno == error) return twin.Wsa;
  }
  return WsaSysCallFailure;
}

int WsaErrorOfLookup(int status) {
  switch (status) {
    case EAI_NONAME:
      return WsaHostNotFound;
    case EAI_AGAIN:
      return WsaTryAgain;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return WsaNoData;
    case EAI_MEMORY:
      return WsaErrorOfErrno(ENOMEM);
    case EAI_SYSTEM:
      return WsaErrorOfErrno(errno);
    default:
      return WsaNoRecovery;
  }
}

// Words for the look-up errors, which have no errno.
const char* LookupReason(int error) {
  switch (error) {
    case WsaHostNotFound:
      return "host name not known";
    case WsaTryAgain:
      return "no answer from the name server; try again";
    case WsaNoData:
      return "the name has no IPv4 address";
    case WsaNoRecovery:
      return "the name look-up failed";
    default:
      return nullptr;
  }
}

// What happened, in the system's words for the errno behind `error`.
std::string ErrorReason(int error) {
  if (const char* lookup = LookupReason(error)) return lookup;
  for (const ErrnoTwin& twin : ErrnoTwins) {
    if (twin.Wsa != error) continue;
    std::string reason = std::strerror(twin.Errno);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
    return reason;
  }
  return "a system call failed";
}

int FailWithErrno() {
  lastError = WsaErrorOfErrno(errno);
  return -1;
}

int Descriptor(SocketHandle s) { return static_cast<int>(s); }

// The IPv4 address of a mapped one, in network order.
in_addr ToInAddr(const IpAddress& address) {
  in_addr native{};
  native.s_addr = htonl(address.IPv4());
  return native;
}

IpAddress FromInAddr(in_addr native) { return IpAddress::FromIPv4(ntohl(native.s_addr)); }

IpAddress FromIn6Addr(const in6_addr& native) {
  IpAddress address;
  std::memcpy(address.Bytes.data(), native.s6_addr, address.Bytes.size());
  return address;
}

// A zone or interface given by number ("2") or by name ("eth0"); 0 when there
// is no such interface.
unsigned InterfaceIndexOfName(const std::string& name) {
  unsigned index = 0;
  const auto [end, status] = std::from_chars(name.data(), name.data() + name.size(), index);
  if (status == std::errc() && end == name.data() + name.size()) return index;
  return if_nametoindex(name.c_str());
}

// The interface one of whose addresses is `address`; 0 when none is.
unsigned InterfaceIndexOfAddress(const IpAddress& address) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return 0;
  unsigned index = 0;
  for (const ifaddrs* i = all; i && index == 0; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const bool same =
        (i->ifa_addr->sa_family == AF_INET &&
         FromInAddr(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr) == address) ||
        (i->ifa_addr->sa_family == AF_INET6 &&
         FromIn6Addr(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr) == address);
    if (same) index = if_nametoindex(i->ifa_name);
  }
  freeifaddrs(all);
  return index;
}

// MulticastInterface: a name, a number or one of the interface's addresses.
unsigned InterfaceIndex(const std::string& nameOrAddress) {
  if (const std::optional<SocketAddress> address = ReadNumericAddress(nameOrAddress)) {
    return InterfaceIndexOfAddress(address->Ip);
  }
  return InterfaceIndexOfName(nameOrAddress);
}

// The socket address for `address`; false with 10049 when its zone names no
// interface.
struct NativeAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

bool ToNative(const SocketAddress& address, std::uint16_t port, NativeAddress& native) {
  if (!address.V6) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(native.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr = ToInAddr(address.Ip);
    native.length = sizeof v4;
    return true;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(native.storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  std::memcpy(v6.sin6_addr.s6_addr, address.Ip.Bytes.data(), address.Ip.Bytes.size());
  native.length = sizeof v6;
  if (address.Zone.empty()) return true;
  v6.sin6_scope_id = InterfaceIndexOfName(address.Zone);
  if (v6.sin6_scope_id != 0) return true;
  lastError = WsaError::AddressNotAvailable;
  return false;
}

int SetOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : FailWithErrno();
}

// The interface a group is joined on: MulticastInterface, else an IPv6
// group's zone; 0 for the system's choice, nullopt with 10049 when the
// interface named does not exist.
std::optional<unsigned> GroupInterface(const std::string& groupInterface, const std::string& zone) {
  const std::string& where = groupInterface.empty() ? zone : groupInterface;
  if (where.empty()) return 0u;
  const unsigned index = InterfaceIndex(where);
  if (index != 0) return index;
  lastError = WsaError::AddressNotAvailable;
  return std::nullopt;
}

int JoinIPv4Group(int fd, const SocketAddress& group, unsigned index) {
  ip_mreqn request{};
  request.imr_multiaddr = ToInAddr(group.Ip);
  request.imr_ifindex = static_cast<int>(index);
  // Only the groups this socket joined, not those of every socket on the port.
  if (SetOption(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0) != 0) return -1;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
    return FailWithErrno();
  }
  return 0;
}

int JoinIPv6Group(int fd, const SocketAddress& group, unsigned index) {
  ipv6_mreq request{};
  std::memcpy(request.ipv6mr_multiaddr.s6_addr, group.Ip.Bytes.data(), group.Ip.Bytes.size());
  request.ipv6mr_interface = index;
  if (SetOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0) != 0) return -1;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) != 0) {
    return FailWithErrno();
  }
  return 0;
}

}  // namespace

int StartSocketLibrary() { return 0; }
void StopSocketLibrary() {}

int LastSocketError() { return lastError; }
void SetLastSocketError(int error) { lastError = error; }

std::string udp_native::ErrorDetail(int error, std::string_view subject) {
  // These two have words of their own already.
  if (error == WsaError::AddressInUse || error == WsaError::AddressNotAvailable) {
    return " (" + std::string(subject) + ")";
  }
  return ": " + ErrorReason(error) + ": " + std::string(subject);
}

std::uint32_t udp_native::ParseIPv4(const std::string& text) { return inet_addr(text.c_str()); }

std::uint32_t udp_native::LookUpIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    lastError = WsaErrorOfLookup(status);
    return NoAddress;
  }
  const std::uint32_t address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return address;
}

std::optional<IpAddress> udp_native::LookUpIPv6(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    lastError = WsaErrorOfLookup(status);
    return std::nullopt;
  }
  const IpAddress address =
      FromIn6Addr(reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
  freeaddrinfo(found);
  return address;
}

int udp_native::CreateSocket(SocketHandle& s, bool v6) {
  // Close-on-exec: a host that starts programs must not hand them our port.
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  s = fd < 0 ? InvalidSocket : fd;
  return fd < 0 ? FailWithErrno() : 0;
}

bool udp_native::IsIPv6Socket(SocketHandle s) {
  int domain = 0;
  socklen_t length = sizeof domain;
  return getsockopt(Descriptor(s), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
         domain == AF_INET6;
}

int udp_native::Bind(SocketHandle s, const SocketAddress& address, std::uint16_t port) {
  NativeAddress native;
  if (!ToNative(address, port, native)) return -1;
  // "::" hears IPv4 senders too, whatever the system's default.
  if (address.V6 && address.Ip.IsUnspecified() &&
      SetOption(Descriptor(s), IPPROTO_IPV6, IPV6_V6ONLY, 0) != 0) {
    return -1;
  }
  if (bind(Descriptor(s), native.Get(), native.length) != 0) return FailWithErrno();
  return 0;
}

int udp_native::JoinGroup(SocketHandle s, const SocketAddress& group, std::uint16_t port,
                          const std::string& groupInterface) {
  const int fd = Descriptor(s);
  const std::optional<unsigned> index = GroupInterface(groupInterface, group.Zone);
  if (!index) return -1;
  // Bound to the group itself: the socket hears that group's datagrams and
  // no others sent to the port. Several listeners on this machine may share
  // the port; each gets its own copy of every datagram.
  NativeAddress native;
  SocketAddress bound = group;
  bound.Zone.clear();
  ToNative(bound, port, native);
  // A link's group is bound on that link.
  if (group.V6) reinterpret_cast<sockaddr_in6&>(native.storage).sin6_scope_id = *index;
  if (SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) return -1;
  if (group.V6 && SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) != 0) return -1;
  if (bind(fd, native.Get(), native.length) != 0) return FailWithErrno();
  return group.V6 ? JoinIPv6Group(fd, group, *index) : JoinIPv4Group(fd, group, *index);
}

int udp_native::SetGroupSending(SocketHandle s, bool v6, const MulticastOptions& multicast) {
  const int fd = Descriptor(s);
  const unsigned index = multicast.Interface.empty() ? 0 : InterfaceIndex(multicast.Interface);
  if (!multicast.Interface.empty() && index == 0) {
    lastError = WsaError::AddressNotAvailable;
    return -1;
  }
  if (v6) {
    if (SetOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, multicast.Hops) != 0 ||
        SetOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1) != 0) {
      return -1;
    }
    return index == 0 ? 0 : SetOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index));
  }
  if (SetOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, multicast.Hops) != 0 ||
      SetOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1) != 0) {
    return -1;
  }
  if (index == 0) return 0;
  ip_mreqn through{};
  through.imr_ifindex = static_cast<int>(index);
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through) != 0) {
    return FailWithErrno();
  }
  return 0;
}

int udp_native::SendTo(SocketHandle s, const SocketAddress& address, std::uint16_t port,
                       std::string_view bytes) {
  NativeAddress native;
  if (!ToNative(address, port, native)) return -1;
  const ssize_t sent =
      sendto(Descriptor(s), bytes.data(), bytes.size(), 0, native.Get(), native.length);
  return sent < 0 ? FailWithErrno() : static_cast<int>(sent);
}

int CreateUdpSocket(SocketHandle& s) { return udp_native::CreateSocket(s, false); }

void CloseUdpSocket(SocketHandle s) { close(Descriptor(s)); }

std::int32_t BoundPort(SocketHandle s) {
  // The port lies at the same place in both families' addresses.
  sockaddr_in6 native{};
  socklen_t length = sizeof native;
  if (getsockname(Descriptor(s), reinterpret_cast<sockaddr*>(&native), &length) != 0) {
    return FailWithErrno();
  }
  return ntohs(native.sin6_port);
}

int SetReceiveTimeout(SocketHandle s, int milliseconds) {
  const timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  if (setsockopt(Descriptor(s), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return FailWithErrno();
  }
  return 0;
}

int RequestReceiveBuffer(SocketHandle s, int bytes) {
  // The kernel caps a plain request at net.core.rmem_max (and doubles it for
  // its own bookkeeping); a process with the privilege for it may ask past
  // that cap. What it granted is what getsockopt reads back.
  if (setsockopt(Descriptor(s), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(Descriptor(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  int granted = 0;
  socklen_t length = sizeof granted;
  if (getsockopt(Descriptor(s), SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) {
    return FailWithErrno();
  }
  return granted;
}

namespace {

// Follows the kernel's running count of datagrams it dropped on a socket
// because the receive buffer was full: it comes with each datagram queued
// after a drop (SO_RXQ_OVFL), and is asked for (SO_MEMINFO) when nothing
// arrives, so that losses at the end of a burst are known too. The kernel's
// count is 32 bits and wraps; the total here does not.
class DropCount {
 public:
  /// Control space for one datagram's drop count.
  static constexpr std::size_t ControlBytes = CMSG_SPACE(sizeof(std::uint32_t));

  /// Asks the kernel for drop counts on `fd`, once per socket.
  void Watch(int fd) {
    if (fd == watched_) return;
    watched_ = fd;
    seen_ = 0;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  }

  /// Takes the drop count a received datagram carries, if any.
  void Take(msghdr& header) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
      std::uint32_t drops = 0;
      std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
      Saw(drops);
    }
  }

  /// Asks the kernel for the socket's count now.
  void Ask(int fd) {
    if (fd != watched_) return;
    std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
    socklen_t length = sizeof memory;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &length) != 0) return;
    if (length < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) return;
    Saw(memory[SK_MEMINFO_DROPS]);
  }

  std::uint64_t Total() const { return total_.load(); }

 private:
  void Saw(std::uint32_t drops) {
    const auto more = static_cast<std::uint32_t>(drops - seen_);  // wraps as the kernel's does
    // A datagram queued before the count was last asked for carries an older
    // count: behind the one seen, it tells of no new drop.
    if (more > std::numeric_limits<std::uint32_t>::max() / 2) return;
    total_.fetch_add(more);
    seen_ = drops;
  }

  int watched_ = -1;
  std::uint32_t seen_ = 0;
  std::atomic<std::uint64_t> total_{0};  // read from the listener's thread too
};

// Blocks in recvmmsg, which takes the first datagram and whatever else is
// queued behind it in one call. Interrupt wakes it with shutdown(SHUT_RD):
// closing a descriptor does not wake a thread blocked on it, and shutdown
// leaves the descriptor to its owner, who closes it once the thread ended.
class PosixDatagramReceiver final : public DatagramReceiver {
 public:
  PosixDatagramReceiver() {
    for (std::size_t i = 0; i < MaxBatch; ++i) {
      vectors_[i] = {buffers_[i].data(), MaxDatagram};
      headers_[i].msg_hdr.msg_iov = &vectors_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  int Receive(SocketHandle s, std::span<Datagram> out) override {
    const int received = ReceiveBatch(s, out, MSG_WAITFORONE);
    // Nothing came for a while: drops at the end of a burst come with no
    // datagram, so ask.
    if (received < 0 && lastError == WsaError::TimedOut) drops_.Ask(Descriptor(s));
    return received;
  }

  int ReceiveQueued(SocketHandle s, std::span<Datagram> out) override {
    const int received = ReceiveBatch(s, out, MSG_DONTWAIT);
    // Nothing queued is no failure here.
    if (received < 0 && lastError == WsaError::TimedOut) return 0;
    return received;
  }

  bool WaitQueued(SocketHandle s, int milliseconds) override {
    pollfd wanted{Descriptor(s), POLLIN, 0};
    return poll(&wanted, 1, milliseconds) > 0;
  }

  void Interrupt() override {
    interrupted_.store(true);
    const int fd = socket_.load();
    // On an unconnected socket shutdown reports ENOTCONN, yet wakes the reader.
    if (fd >= 0) shutdown(fd, SHUT_RD);
  }

  std::uint64_t DroppedSoFar() const override { return drops_.Total(); }
  void ReadDropCount(SocketHandle s) override { drops_.Ask(Descriptor(s)); }

 private:
  int ReceiveBatch(SocketHandle s, std::span<Datagram> out, int flags) {
    // Published before the check, so that an Interrupt either finds the
    // socket to shut down or is seen here first.
    socket_.store(Descriptor(s));
    if (interrupted_.load()) return Interrupted();
    drops_.Watch(Descriptor(s));
    const auto wanted = static_cast<unsigned>(std::min(out.size(), MaxBatch));
    for (unsigned i = 0; i < wanted; ++i) {
      headers_[i].msg_hdr.msg_flags = 0;
      headers_[i].msg_hdr.msg_control = controls_[i].data();
      headers_[i].msg_hdr.msg_controllen = controls_[i].size();
      headers_[i].msg_hdr.msg_name = &sources_[i];
      headers_[i].msg_hdr.msg_namelen = sizeof sources_[i];
    }
    const int received = recvmmsg(Descriptor(s), headers_.data(), wanted, flags, nullptr);
    // After a shutdown receives return empty at once: the stop decides.
    if (interrupted_.load()) return Interrupted();
    if (received < 0) return ReceiveFailed();
    for (int i = 0; i < received; ++i) {
      mmsghdr& header = headers_[static_cast<std::size_t>(i)];
      drops_.Take(header.msg_hdr);
      // A datagram longer than the buffer arrives cut short and flagged.
      out[static_cast<std::size_t>(i)] = {
          std::string_view(buffers_[static_cast<std::size_t>(i)].data(), header.msg_len),
          (header.msg_hdr.msg_flags & MSG_TRUNC) != 0,
          SourceOf(sources_[static_cast<std::size_t>(i)])};
    }
    return received;
  }

  static IpAddress SourceOf(const sockaddr_storage& source) {
    if (source.ss_family == AF_INET6) {
      return FromIn6Addr(reinterpret_cast<const sockaddr_in6&>(source).sin6_addr);
    }
    return FromInAddr(reinterpret_cast<const sockaddr_in&>(source).sin_addr);
  }

  static int Interrupted() {
    lastError = WsaError::Interrupted;
    return -1;
  }

  static int ReceiveFailed() {
    if (errno == EINTR) return 0;  // a signal: simply receive again
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      lastError = WsaError::TimedOut;  // SO_RCVTIMEO ran out
      return -1;
    }
    return FailWithErrno();
  }

  std::atomic<int> socket_{-1};
  std::atomic<bool> interrupted_{false};
  DropCount drops_;
  std::array<std::array<char, MaxDatagram>, MaxBatch> buffers_{};
  std::array<iovec, MaxBatch> vectors_{};
  std::array<mmsghdr, MaxBatch> headers_{};
  std::array<sockaddr_storage, MaxBatch> sources_{};
  struct alignas(cmsghdr) Control : std::array<char, DropCount::ControlBytes> {};
  std::array<Control, MaxBatch> controls_{};
};

}  // namespace

std::unique_ptr<DatagramReceiver> DatagramReceiver::Create() {
  return std::make_unique<PosixDatagramReceiver>();
}
