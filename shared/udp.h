// udp.h - the datagram socket routines every socket user goes through.
//
// No platform header here. udp.cpp holds the policy every platform shares
// (which addresses can be bound, what a send carries, the error texts) over
// the few primitives of udp_native.h; posix/udp.cpp (BSD sockets) and
// win32/udp.cpp (Windows Sockets) define those, socket creation and the
// receiver. Errors are always reported in Windows Sockets numbers (10048,
// 10049, ...), whatever the platform.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "IpAddress.h"

/// A socket: SOCKET on Windows, a descriptor elsewhere.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle InvalidSocket = -1;  // all bits set

/// Socket error numbers the messages and the listener speak.
namespace WsaError {
inline constexpr int Interrupted = 10004;          // a receive cut short by a stop
inline constexpr int MessageTooLong = 10040;       // datagram longer than the buffer
inline constexpr int AddressInUse = 10048;         // "Address already in use."
inline constexpr int AddressNotAvailable = 10049;  // "Cannot assign requested address."
inline constexpr int TimedOut = 10060;             // the receive time-out ran out
}  // namespace WsaError

/// Starts the socket library (Windows Sockets 2.0); 0 or the error number.
int StartSocketLibrary();
/// Shuts the socket library down again.
void StopSocketLibrary();

/// The calling thread's last socket error, in Windows Sockets numbers.
int LastSocketError();
void SetLastSocketError(int error);

/// "Winsock Error: " and the text for `error`: "Address already in use." for
/// 10048, "Cannot assign requested address." for 10049, else error - 10000.
std::string WinsockErrorText(int error);

/// Shows WinsockErrorText(LastSocketError()) in the error box (ErrorBox.h).
void ShowWinsockError();

/// The error box's text for `error` about `subject` (the host, address or
/// field it concerns): WinsockErrorText, then, off Windows, what happened and
/// to what: "Winsock Error: 1001: host name not known: no.such.host.invalid",
/// "Winsock Error: Address already in use. (127.0.0.1:9876)". On Windows
/// WinsockErrorText alone, as its users know it.
std::string SocketErrorText(int error, std::string_view subject);

/// Shows SocketErrorText(LastSocketError(), subject) in the error box.
void ShowWinsockError(std::string_view subject);

/// A numeric address as sockets use it: IPv4 text as the platform's inet_addr
/// reads it ("127.1" included), else IPv6 text (ParseIPv6, a zone allowed).
struct SocketAddress {
  IpAddress Ip;      // an IPv4 one in its mapped form
  bool V6 = false;   // read as IPv6 text: it takes an IPv6 socket
  std::string Zone;  // IPv6 only: the interface after "%"
};

/// `text` read as SocketAddress; nullopt for a name, for text that is no
/// address, and for 255.255.255.255, the value "no address".
std::optional<SocketAddress> ReadNumericAddress(std::string_view text);

/// How group datagrams are sent (udp.ini's MulticastInterface and
/// MulticastTTL): through which interface, and across how many routers.
struct MulticastOptions {
  std::string Interface;  // a name or one of its addresses; empty: the system's choice
  int Hops = 1;           // 1: the local network only
};

/// socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP): 0, or -1 with s = InvalidSocket.
/// Bind and send replace it with an IPv6 socket when their address needs one.
int CreateUdpSocket(SocketHandle& s);
/// Binds numeric text and port (its low 16 bits): 0, or -1 (10049 for
/// anything not numeric, and for 255.255.255.255). IPv6 text replaces `s`
/// with an IPv6 socket first; "::" also hears IPv4 senders (dual stack). A
/// group (224.0.0.0/4, ff00::/8) binds the port, shared with other sockets
/// joined to it, and joins the group on `multicastInterface` (a name or one
/// of its addresses; empty: the system's choice; 10049 when there is no such
/// interface). Closing the socket leaves the group.
int BindUdpSocket(SocketHandle& s, std::string_view ip, std::int32_t port,
                  std::string_view multicastInterface = {});
/// Sends the characters of `text` before its first NUL as one datagram to
/// host and port (its low 16 bits): bytes sent, or -1. Numeric text as
/// ReadNumericAddress reads it; a name looked up for IPv4 first, then for
/// IPv6. `s` is replaced with a socket of the address's family when it is of
/// the other one. To a group it sends as `multicast` says, with loopback on,
/// so that listeners on this machine hear it too.
int SendUdpText(SocketHandle& s, std::string_view host, std::int32_t port, std::string_view text,
                const MulticastOptions& multicast = {});
/// Closes a socket; the handle must not be used again.
void CloseUdpSocket(SocketHandle s);
/// The port a bound socket holds (tests bind port 0 and ask).
std::int32_t BoundPort(SocketHandle s);

/// Bounds how long a receive waits: 0, or -1.
int SetReceiveTimeout(SocketHandle s, int milliseconds);

/// Asks for a receive buffer of `bytes` and returns what the platform
/// granted (it may cap the request), or -1.
int RequestReceiveBuffer(SocketHandle s, int bytes);

/// One received datagram, its bytes inside the receiver's own buffers.
struct Datagram {
  std::string_view Text;
  bool Oversize = false;  // longer than MaxDatagram: to be dropped whole
  IpAddress Source;       // the sender's address; an IPv4 one mapped
};

/// The longest datagram that carries an event; longer ones are dropped whole.
inline constexpr std::size_t MaxDatagram = 256;

/// Receives datagrams of at most MaxDatagram bytes from a bound socket, and
/// can be interrupted from another thread. It never closes the socket, so the
/// socket's owner closes it exactly once, after the receiving thread ended.
class DatagramReceiver {
 public:
  /// The most datagrams one Receive hands over.
  static constexpr std::size_t MaxBatch = 64;
  /// The receive time-out to set on the socket: it bounds how long a missed
  /// wake-up would last.
  static constexpr int WaitMilliseconds = 1000;

  /// nullptr with LastSocketError() set when the platform refuses.
  static std::unique_ptr<DatagramReceiver> Create();
  virtual ~DatagramReceiver() = default;

  /// Waits up to WaitMilliseconds for datagrams on `s` (whose receive
  /// time-out is set to that) and fills `out` with what is queued; the texts
  /// stay valid until the next call. Returns the count (0 when a wake-up
  /// brought nothing), or -1 with LastSocketError():
  /// 10060 when nothing came, 10004 once Interrupt was called, else the
  /// socket's own error.
  virtual int Receive(SocketHandle s, std::span<Datagram> out) = 0;

  /// Takes what is queued on `s` now, without waiting: the count, 0 when
  /// nothing is, or -1 as Receive. The texts stay valid until the next call.
  /// For a second thread that reads while the first one is busy; the two
  /// never read at once, and each has its own receiver.
  virtual int ReceiveQueued(SocketHandle s, std::span<Datagram> out) = 0;

  /// For that second thread: waits up to `milliseconds` until something is
  /// queued on `s` (or it was shut down). False when the time ran out.
  virtual bool WaitQueued(SocketHandle s, int milliseconds) = 0;

  /// Makes a waiting Receive, and every later one, return at once with 10004.
  /// Safe from any thread.
  virtual void Interrupt() = 0;

  /// How many datagrams the system has dropped so far on the socket last
  /// received from, because its receive buffer was full, as Receive last
  /// learnt it (from the datagrams received, and after each time-out). 0
  /// where the system does not count them (Windows).
  virtual std::uint64_t DroppedSoFar() const = 0;

  /// Asks the system for that count now, as at a stop, after which no
  /// Receive comes to learn it.
  virtual void ReadDropCount(SocketHandle s) = 0;
};
