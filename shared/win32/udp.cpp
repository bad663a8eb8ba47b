// win32/udp.cpp - the socket primitives over Windows Sockets 2 (IPv4 and IPv6, UDP).
// winsock2.h first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "udp.h"
#include "udp_native.h"

namespace {

SOCKET Native(SocketHandle s) { return static_cast<SOCKET>(s); }

int Failed() { return -1; }  // WSAGetLastError already holds the reason

in_addr ToInAddr(const IpAddress& address) {
  in_addr native{};
  native.s_addr = htonl(address.IPv4());
  return native;
}

IpAddress FromIn6Addr(const in6_addr& native) {
  IpAddress address;
  std::memcpy(address.Bytes.data(), native.s6_addr, address.Bytes.size());
  return address;
}

IpAddress FromSockaddr(const sockaddr_storage& source) {
  if (source.ss_family == AF_INET6) {
    return FromIn6Addr(reinterpret_cast<const sockaddr_in6&>(source).sin6_addr);
  }
  return IpAddress::FromIPv4(ntohl(reinterpret_cast<const sockaddr_in&>(source).sin_addr.s_addr));
}

int FailWith(int error) {
  WSASetLastError(error);
  return -1;
}

// A zone or interface given by number ("2") or by name; 0 when there is no
// such interface.
unsigned InterfaceIndexOfName(const std::string& name) {
  unsigned index = 0;
  const auto [end, status] = std::from_chars(name.data(), name.data() + name.size(), index);
  if (status == std::errc() && end == name.data() + name.size()) return index;
  return if_nametoindex(name.c_str());
}

// The interface one of whose addresses is `address`; 0 when none is.
unsigned InterfaceIndexOfAddress(const IpAddress& address) {
  ULONG size = 16 * 1024;
  std::vector<char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; status == ERROR_BUFFER_OVERFLOW && tries < 4; ++tries) {
    buffer.resize(size);
    status = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status != NO_ERROR) return 0;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const auto& found = *reinterpret_cast<const sockaddr_storage*>(unicast->Address.lpSockaddr);
      if (FromSockaddr(found) != address) continue;
      return found.ss_family == AF_INET6 ? adapter->Ipv6IfIndex : adapter->IfIndex;
    }
  }
  return 0;
}

// MulticastInterface: a name, a number or one of the interface's addresses.
unsigned InterfaceIndex(const std::string& nameOrAddress) {
  if (const std::optional<SocketAddress> address = ReadNumericAddress(nameOrAddress)) {
    return InterfaceIndexOfAddress(address->Ip);
  }
  return InterfaceIndexOfName(nameOrAddress);
}

struct NativeAddress {
  sockaddr_storage storage{};
  int length = 0;
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// False with 10049 when the address's zone names no interface.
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
  WSASetLastError(WsaError::AddressNotAvailable);
  return false;
}

int SetOption(SOCKET s, int level, int name, DWORD value) {
  return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0
             ? 0
             : Failed();
}

// The interface a group is joined on: MulticastInterface, else an IPv6
// group's zone; 0 for the system's choice, nullopt with 10049 when the
// interface named does not exist.
std::optional<unsigned> GroupInterface(const std::string& groupInterface, const std::string& zone) {
  const std::string& where = groupInterface.empty() ? zone : groupInterface;
  if (where.empty()) return 0u;
  const unsigned index = InterfaceIndex(where);
  if (index != 0) return index;
  WSASetLastError(WsaError::AddressNotAvailable);
  return std::nullopt;
}

// How IPv4 group options name an interface: by one of its IPv4 addresses
// when given one, which every Windows Sockets takes, else by its index in
// place of an address (0.0.0.index, network order).
in_addr IPv4Interface(const std::string& groupInterface, unsigned index) {
  const std::optional<SocketAddress> address = ReadNumericAddress(groupInterface);
  if (address && !address->V6) return ToInAddr(address->Ip);
  in_addr native{};
  native.s_addr = htonl(index);
  return native;
}

int JoinIPv4Group(SOCKET s, const SocketAddress& group, const std::string& groupInterface,
                  unsigned index) {
  ip_mreq request{};
  request.imr_multiaddr = ToInAddr(group.Ip);
  request.imr_interface = IPv4Interface(groupInterface, index);
  if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&request),
                 sizeof request) != 0) {
    return Failed();
  }
  return 0;
}

int JoinIPv6Group(SOCKET s, const SocketAddress& group, unsigned index) {
  ipv6_mreq request{};
  std::memcpy(request.ipv6mr_multiaddr.s6_addr, group.Ip.Bytes.data(), group.Ip.Bytes.size());
  request.ipv6mr_interface = index;
  if (setsockopt(s, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&request),
                 sizeof request) != 0) {
    return Failed();
  }
  return 0;
}

}  // namespace

int StartSocketLibrary() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 0), &data);
}

void StopSocketLibrary() { WSACleanup(); }

int LastSocketError() { return WSAGetLastError(); }
void SetLastSocketError(int error) { WSASetLastError(error); }

// Windows users know the bare texts; they stay as they are.
std::string udp_native::ErrorDetail(int, std::string_view) { return ""; }

std::uint32_t udp_native::ParseIPv4(const std::string& text) { return inet_addr(text.c_str()); }

std::uint32_t udp_native::LookUpIPv4(const std::string& host) {
  const int before = WSAGetLastError();
  const hostent* found = gethostbyname(host.c_str());
  if (!found || found->h_addrtype != AF_INET || !found->h_addr_list[0]) return NoAddress;
  WSASetLastError(before);
  return reinterpret_cast<const in_addr*>(found->h_addr_list[0])->s_addr;
}

std::optional<IpAddress> udp_native::LookUpIPv6(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  const IpAddress address =
      FromIn6Addr(reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
  freeaddrinfo(found);
  return address;
}

int udp_native::CreateSocket(SocketHandle& s, bool v6) {
  const SOCKET created = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (created == INVALID_SOCKET) {
    s = InvalidSocket;
    return Failed();
  }
  // Not inherited: a host that starts programs must not hand them our port,
  // which would then stay taken after Stop.
  SetHandleInformation(reinterpret_cast<HANDLE>(created), HANDLE_FLAG_INHERIT, 0);
  s = static_cast<SocketHandle>(created);
  return 0;
}

bool udp_native::IsIPv6Socket(SocketHandle s) {
  WSAPROTOCOL_INFOA info{};
  int length = sizeof info;
  return getsockopt(Native(s), SOL_SOCKET, SO_PROTOCOL_INFOA, reinterpret_cast<char*>(&info),
                    &length) == 0 &&
         info.iAddressFamily == AF_INET6;
}

int udp_native::Bind(SocketHandle s, const SocketAddress& address, std::uint16_t port) {
  NativeAddress native;
  if (!ToNative(address, port, native)) return -1;
  // "::" hears IPv4 senders too; Windows binds IPv6 only unless told.
  if (address.V6 && address.Ip.IsUnspecified() &&
      SetOption(Native(s), IPPROTO_IPV6, IPV6_V6ONLY, 0) != 0) {
    return -1;
  }
  if (bind(Native(s), native.Get(), native.length) != 0) return Failed();
  return 0;
}

int udp_native::JoinGroup(SocketHandle s, const SocketAddress& group, std::uint16_t port,
                          const std::string& groupInterface) {
  // Windows binds no group address: the port on every address, shared with
  // the other listeners joined to the group, each of which gets its own copy.
  const std::optional<unsigned> index = GroupInterface(groupInterface, group.Zone);
  if (!index) return -1;
  SocketAddress any;
  any.V6 = group.V6;
  if (!any.V6) any.Ip = IpAddress::FromIPv4(0);
  NativeAddress native;
  ToNative(any, port, native);
  if (SetOption(Native(s), SOL_SOCKET, SO_REUSEADDR, 1) != 0) return -1;
  if (bind(Native(s), native.Get(), native.length) != 0) return Failed();
  return group.V6 ? JoinIPv6Group(Native(s), group, *index)
                  : JoinIPv4Group(Native(s), group, groupInterface, *index);
}

int udp_native::SetGroupSending(SocketHandle s, bool v6, const MulticastOptions& multicast) {
  const SOCKET native = Native(s);
  const unsigned index = multicast.Interface.empty() ? 0 : InterfaceIndex(multicast.Interface);
  if (!multicast.Interface.empty() && index == 0) return FailWith(WsaError::AddressNotAvailable);
  const auto hops = static_cast<DWORD>(multicast.Hops);
  if (v6) {
    if (SetOption(native, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops) != 0 ||
        SetOption(native, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1) != 0) {
      return -1;
    }
    return index == 0 ? 0 : SetOption(native, IPPROTO_IPV6, IPV6_MULTICAST_IF, index);
  }
  if (SetOption(native, IPPROTO_IP, IP_MULTICAST_TTL, hops) != 0 ||
      SetOption(native, IPPROTO_IP, IP_MULTICAST_LOOP, 1) != 0) {
    return -1;
  }
  if (index == 0) return 0;
  const in_addr through = IPv4Interface(multicast.Interface, index);
  if (setsockopt(native, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&through),
                 sizeof through) != 0) {
    return Failed();
  }
  return 0;
}

int udp_native::SendTo(SocketHandle s, const SocketAddress& address, std::uint16_t port,
                       std::string_view bytes) {
  NativeAddress native;
  if (!ToNative(address, port, native)) return -1;
  const int sent = sendto(Native(s), bytes.data(), static_cast<int>(bytes.size()), 0, native.Get(),
                          native.length);
  return sent == SOCKET_ERROR ? Failed() : sent;
}

int CreateUdpSocket(SocketHandle& s) { return udp_native::CreateSocket(s, false); }

void CloseUdpSocket(SocketHandle s) { closesocket(Native(s)); }

std::int32_t BoundPort(SocketHandle s) {
  // The port lies at the same place in both families' addresses.
  sockaddr_in6 native{};
  int length = sizeof native;
  if (getsockname(Native(s), reinterpret_cast<sockaddr*>(&native), &length) != 0) return Failed();
  return ntohs(native.sin6_port);
}

int SetReceiveTimeout(SocketHandle s, int milliseconds) {
  // A DWORD of milliseconds, where BSD sockets take a timeval.
  const DWORD limit = static_cast<DWORD>(milliseconds);
  if (setsockopt(Native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                 sizeof limit) != 0) {
    return Failed();
  }
  return 0;
}

int RequestReceiveBuffer(SocketHandle s, int bytes) {
  setsockopt(Native(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  int granted = 0;
  int length = sizeof granted;
  if (getsockopt(Native(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) !=
      0) {
    return Failed();
  }
  return granted;
}

namespace {

// Waits on the socket's FD_READ event and a stop event, so that Interrupt
// wakes a waiting receive at once without closing the socket: a closed
// handle may be reused by the time the listener would touch it again.
class WinsockDatagramReceiver final : public DatagramReceiver {
 public:
  WinsockDatagramReceiver(HANDLE stopEvent, WSAEVENT socketEvent)
      : stopEvent_(stopEvent), socketEvent_(socketEvent) {}
  ~WinsockDatagramReceiver() override {
    CloseHandle(stopEvent_);
    WSACloseEvent(socketEvent_);
  }

  int Receive(SocketHandle s, std::span<Datagram> out) override {
    if (interrupted_.load()) return Interrupted();
    if (s != selected_) {
      // Also makes the socket non-blocking, which TakeQueued relies on.
      if (WSAEventSelect(Native(s), socketEvent_, FD_READ) != 0) return Failed();
      selected_ = s;
    }
    // A full span may have left datagrams queued: take them before waiting.
    if (!spanWasFilled_ && !WaitForReadable()) return -1;
    if (interrupted_.load()) return Interrupted();
    // Reset before draining: a datagram that comes after the last recv
    // signals the event anew.
    WSAResetEvent(socketEvent_);
    const int taken = TakeQueued(s, out, false);
    spanWasFilled_ = taken > 0 && static_cast<std::size_t>(taken) == out.size();
    return taken;
  }

  int ReceiveQueued(SocketHandle s, std::span<Datagram> out) override {
    if (interrupted_.load()) return Interrupted();
    // This receiver never selects events for the socket: the one that waits
    // on it has (a socket has one selection), which made it non-blocking.
    // Until then a recv could block, so it asks before each one.
    return TakeQueued(s, out, true);
  }

  bool WaitQueued(SocketHandle s, int milliseconds) override {
    // select, not the socket's event: that belongs to the receiver that waits.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(s), &readable);
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return select(0, &readable, nullptr, nullptr, &limit) > 0;
  }

  void Interrupt() override {
    interrupted_.store(true);
    SetEvent(stopEvent_);
  }

  // Windows Sockets does not count the datagrams it drops.
  std::uint64_t DroppedSoFar() const override { return 0; }
  void ReadDropCount(SocketHandle) override {}

 private:
  static int Interrupted() {
    WSASetLastError(WsaError::Interrupted);
    return -1;
  }

  // False with the last error set when the time-out ran out or the wait failed.
  bool WaitForReadable() {
    const WSAEVENT events[2] = {stopEvent_, socketEvent_};
    const DWORD woken = WSAWaitForMultipleEvents(2, events, FALSE, WaitMilliseconds, FALSE);
    if (woken == WSA_WAIT_TIMEOUT) WSASetLastError(WsaError::TimedOut);
    return woken == WSA_WAIT_EVENT_0 || woken == WSA_WAIT_EVENT_0 + 1;
  }

  // Whether a datagram is queued on `s`, as far as the system tells.
  static bool Queued(SocketHandle s) {
    u_long bytes = 0;
    return ioctlsocket(Native(s), FIONREAD, &bytes) == 0 && bytes > 0;
  }

  int TakeQueued(SocketHandle s, std::span<Datagram> out, bool askFirst) {
    if (buffers_.size() < out.size()) buffers_.resize(out.size());
    std::size_t taken = 0;
    while (taken < out.size()) {
      if (askFirst && !Queued(s)) break;
      char* buffer = buffers_[taken].data();
      sockaddr_storage source{};
      int sourceLength = sizeof source;
      const int length = recvfrom(Native(s), buffer, static_cast<int>(MaxDatagram), 0,
                                  reinterpret_cast<sockaddr*>(&source), &sourceLength);
      const IpAddress from = FromSockaddr(source);
      if (length != SOCKET_ERROR) {
        out[taken++] = {std::string_view(buffer, static_cast<std::size_t>(length)), false, from};
        continue;
      }
      const int error = WSAGetLastError();
      if (error == WSAEMSGSIZE) {
        // The rest of a longer datagram is gone already; the listener drops it.
        out[taken++] = {std::string_view(buffer, MaxDatagram), true, from};
        continue;
      }
      if (error == WSAEWOULDBLOCK || taken > 0) break;
      return Failed();
    }
    return static_cast<int>(taken);
  }

  HANDLE stopEvent_;
  WSAEVENT socketEvent_;
  std::atomic<bool> interrupted_{false};
  SocketHandle selected_ = InvalidSocket;
  bool spanWasFilled_ = false;
  std::vector<std::array<char, MaxDatagram>> buffers_;
};

}  // namespace

std::unique_ptr<DatagramReceiver> DatagramReceiver::Create() {
  const HANDLE stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!stopEvent) return nullptr;
  const WSAEVENT socketEvent = WSACreateEvent();
  if (socketEvent == WSA_INVALID_EVENT) {
    const int error = WSAGetLastError();
    CloseHandle(stopEvent);
    WSASetLastError(error);
    return nullptr;
  }
  return std::make_unique<WinsockDatagramReceiver>(stopEvent, socketEvent);
}
