// SocketTable.h - the bound UDP sockets the system lists, so that the host
// can tell which port the plug-in's listener really holds.
//
// The plug-in binds on its own thread after Start returns and exports nothing
// that tells the port, so the host looks at what the system says about its
// own process. posix/SocketTable.cpp (the process's descriptors) and
// win32/SocketTable.cpp (the system's UDP table) define this.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "IpAddress.h"

/// An address and port (host order) a socket is bound to.
struct UdpEndpoint {
  IpAddress Address;  // an IPv4 one mapped
  std::uint16_t Port = 0;
  bool V6 = false;  // an IPv6 socket's
  bool operator==(const UdpEndpoint&) const = default;
};

/// One bound socket and the process that owns it; Owner is 0 where the
/// system does not say (Wine's table names no owners).
struct UdpSocketRow {
  UdpEndpoint Endpoint;
  std::uint32_t Owner = 0;
  std::uint64_t Id = 0;  // which socket, where the system tells (its inode off Windows); else 0
};

/// The bound UDP sockets on IPv4 and IPv6 the system lists: at least every one of
/// this process's. Nothing when the system lists none (no /proc, or the
/// call failed).
std::optional<std::vector<UdpSocketRow>> ListBoundUdpSockets();

/// The ids of this process's threads that are running, where the system
/// lists them (off Windows); nothing elsewhere.
std::optional<std::vector<std::uint32_t>> ListOwnThreads();

/// This process's id, as UdpSocketRow::Owner gives it.
std::uint32_t OwnProcessId();
