// win32/udp.cpp - the socket primitives over Windows Sockets 2 (IPv4, UDP).
// winsock2.h first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "udp.h"
#include "udp_native.h"

namespace {

SOCKET Native(SocketHandle s) { return static_cast<SOCKET>(s); }

int Failed() { return -1; }  // WSAGetLastError already holds the reason

sockaddr_in ToSockaddr(std::uint32_t address, std::uint16_t port) {
  sockaddr_in native{};
  native.sin_family = AF_INET;
  native.sin_port = htons(port);
  native.sin_addr.s_addr = address;
  return native;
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

int udp_native::BindIPv4(SocketHandle s, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in native = ToSockaddr(address, port);
  if (bind(Native(s), reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0) {
    return Failed();
  }
  return 0;
}

int udp_native::SendToIPv4(SocketHandle s, std::uint32_t address, std::uint16_t port,
                           std::string_view bytes) {
  const sockaddr_in native = ToSockaddr(address, port);
  const int sent = sendto(Native(s), bytes.data(), static_cast<int>(bytes.size()), 0,
                          reinterpret_cast<const sockaddr*>(&native), sizeof native);
  return sent == SOCKET_ERROR ? Failed() : sent;
}

int CreateUdpSocket(SocketHandle& s) {
  const SOCKET created = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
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

void CloseUdpSocket(SocketHandle s) { closesocket(Native(s)); }

std::int32_t BoundPort(SocketHandle s) {
  sockaddr_in native{};
  int length = sizeof native;
  if (getsockname(Native(s), reinterpret_cast<sockaddr*>(&native), &length) != 0) return Failed();
  return ntohs(native.sin_port);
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
      sockaddr_in source{};
      int sourceLength = sizeof source;
      const int length = recvfrom(Native(s), buffer, static_cast<int>(MaxDatagram), 0,
                                  reinterpret_cast<sockaddr*>(&source), &sourceLength);
      const std::uint32_t from = ntohl(source.sin_addr.s_addr);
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
