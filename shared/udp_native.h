// udp_native.h - the few socket primitives each platform defines for udp.cpp.
//
// Not for callers: they use udp.h. Addresses are IPv4 in network byte order;
// ports are in host order here and converted by the primitive. Every failure
// leaves LastSocketError() set, in Windows Sockets numbers.
#pragma once

#include <cstdint>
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

/// bind(2) to address:port: 0, or -1.
int BindIPv4(SocketHandle s, std::uint32_t address, std::uint16_t port);

/// One datagram of exactly `bytes` to address:port: the bytes sent, or -1.
int SendToIPv4(SocketHandle s, std::uint32_t address, std::uint16_t port, std::string_view bytes);

/// What SocketErrorText adds after WinsockErrorText(error) for `subject`;
/// empty where the platform keeps the bare texts.
std::string ErrorDetail(int error, std::string_view subject);

}  // namespace udp_native
