// win32/SocketTable.cpp - the system's table of bound UDP sockets, with the
// process that owns each (iphlpapi).
// winsock2.h before the others, which would otherwise bring in winsock.h.
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

#include "SocketTable.h"

namespace {

// The family's table, or nothing when the system gives none.
std::optional<std::vector<char>> UdpTable(ULONG family) {
  // The table may grow between asking its size and reading it: ask again.
  std::vector<char> buffer;
  ULONG size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  for (int tries = 0; status == ERROR_INSUFFICIENT_BUFFER && tries < 8; ++tries) {
    buffer.resize(size);
    status = GetExtendedUdpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                 UDP_TABLE_OWNER_PID, 0);
  }
  if (status != NO_ERROR) return std::nullopt;
  return buffer;
}

// The port in network order, in the low 16 bits.
std::uint16_t PortOf(DWORD port) { return ntohs(static_cast<u_short>(port & 0xFFFF)); }

}  // namespace

std::optional<std::vector<UdpSocketRow>> ListBoundUdpSockets() {
  const std::optional<std::vector<char>> v4 = UdpTable(AF_INET);
  if (!v4) return std::nullopt;
  std::vector<UdpSocketRow> rows;
  const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_UDPROW_OWNER_PID& row = table->table[i];
    const UdpEndpoint endpoint{IpAddress::FromIPv4(ntohl(row.dwLocalAddr)), PortOf(row.dwLocalPort),
                               false};
    rows.push_back({endpoint, row.dwOwningPid});
  }
  // A system without IPv6 has no such table: its IPv4 one is the whole list.
  const std::optional<std::vector<char>> v6 = UdpTable(AF_INET6);
  if (!v6) return rows;
  const auto* table6 = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(v6->data());
  for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
    const MIB_UDP6ROW_OWNER_PID& row = table6->table[i];
    UdpEndpoint endpoint{{}, PortOf(row.dwLocalPort), true};
    std::memcpy(endpoint.Address.Bytes.data(), row.ucLocalAddr, endpoint.Address.Bytes.size());
    rows.push_back({endpoint, row.dwOwningPid});
  }
  return rows;
}

// Windows shows the listener's failure in a box of its own; the host probes
// the port before Start instead of watching threads.
std::optional<std::vector<std::uint32_t>> ListOwnThreads() { return std::nullopt; }

std::uint32_t OwnProcessId() { return GetCurrentProcessId(); }
