// udp_native.h - the few socket primitives each platform defines for udp.cpp.
//
// Not for callers: they use udp.h. IPv4 addresses from inet_addr are in
// network byte order; ports are in host order here and converted by the
// primitive. Every failure
// leaves LastSocketError() set, in Windows Sockets numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "udp.h"

namespace udp_native {

/// Stands for "no address", and is also 255.255.255.255, which therefore can
/// never be used as one.
inline constexpr std::uint32_t NoAddress = 0xFFFFFFFFu;

/// Numeric IPv4 text as the platform's inet_addr reads it, or NoAddress.
std::uint32_t ParseIPv4(const std::string& text);

/// The first IPv4 address `host` looks up to, or NoAddress with the look-up's
/// error set. A look-up that succeeds leaves the last error as it was.
std::uint32_t LookUpIPv4(const std::string& host);

/// The first IPv6 address `host` looks up to, or nullopt with the look-up's
/// error set.
std::optional<IpAddress> LookUpIPv6(const std::string& host);

/// A socket of the given family (IPv6 or IPv4), as CreateUdpSocket makes one.
int CreateSocket(SocketHandle& s, bool v6);

/// Whether `s` is an IPv6 socket.
bool IsIPv6Socket(SocketHandle s);

/// bind(2) to address:port: 0, or -1. An IPv6 "::" is bound dual-stack.
int Bind(SocketHandle s, const SocketAddress& address, std::uint16_t port);

/// Binds `group`'s port the way several listeners can share, then joins the
/// group on `groupInterface` (empty: the system's choice): 0, or -1.
int JoinGroup(SocketHandle s, const SocketAddress& group, std::uint16_t port,
              const std::string& groupInterface);

/// Makes `s` send group datagrams through `multicast`'s interface with its
/// hops, loopback on: 0, or -1.
int SetGroupSending(SocketHandle s, bool v6, const MulticastOptions& multicast);

/// One datagram of exactly `bytes` to address:port: the bytes sent, or -1.
int SendTo(SocketHandle s, const SocketAddress& address, std::uint16_t port,
           std::string_view bytes);

/// What SocketErrorText adds after WinsockErrorText(error) for `subject`;
/// empty where the platform keeps the bare texts.
std::string ErrorDetail(int error, std::string_view subject);

}  // namespace udp_native
