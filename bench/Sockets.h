// Sockets.h - the bench's loopback sockets, over the project's socket routines.
#pragma once

#include <cstdint>
#include <string>

#include "udp.h"

/// Throws `what` with the text of the last socket error.
[[noreturn]] void FailWithSocketError(const std::string& what);

/// A UDP socket bound to 127.0.0.1:`port` (0: any free port); throws when refused.
SocketHandle OpenLoopbackSocket(std::uint16_t port);

/// A port nobody holds now. The plug-in binds what its udp.ini names, so the
/// bench cannot let it bind port 0 and ask; the receivers take turns on this one.
std::uint16_t FreeLoopbackPort();

/// The receive buffer of this process's socket on `port`: the plug-in's,
/// which its exports do not tell. 0 when there is none.
int ReceiveBufferOfSocketOn(std::uint16_t port);

/// How many datagrams the kernel has dropped so far on this process's socket
/// on `port`, for want of room in its receive buffer; 0 when there is none.
std::uint32_t KernelDropsOfSocketOn(std::uint16_t port);
