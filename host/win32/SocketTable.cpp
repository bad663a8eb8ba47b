// win32/SocketTable.cpp - the system's table of bound UDP sockets, with the
// process that owns each (iphlpapi).
// winsock2.h before the others, which would otherwise bring in winsock.h.
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>

#include "SocketTable.h"

std::optional<std::vector<UdpSocketRow>> ListBoundUdpSockets() {
  // The table may grow between asking its size and reading it: ask again.
  std::vector<char> buffer;
  ULONG size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  for (int tries = 0; status == ERROR_INSUFFICIENT_BUFFER && tries < 8; ++tries) {
    buffer.resize(size);
    status = GetExtendedUdpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                 UDP_TABLE_OWNER_PID, 0);
  }
  if (status != NO_ERROR) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
  std::vector<UdpSocketRow> rows;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_UDPROW_OWNER_PID& row = table->table[i];
    // Both in network order; the port in the low 16 bits.
    const UdpEndpoint endpoint{ntohl(row.dwLocalAddr),
                               ntohs(static_cast<u_short>(row.dwLocalPort & 0xFFFF))};
    rows.push_back({endpoint, row.dwOwningPid});
  }
  return rows;
}

// Windows shows the listener's failure in a box of its own; the host probes
// the port before Start instead of watching threads.
std::optional<std::vector<std::uint32_t>> ListOwnThreads() { return std::nullopt; }

std::uint32_t OwnProcessId() { return GetCurrentProcessId(); }
