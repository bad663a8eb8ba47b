// udp.cpp - the socket policy every platform shares: what may be bound, what
// a send carries, and the texts of the error box.
#include "udp.h"

#include <string>

#include "ErrorBox.h"
#include "udp_native.h"

using udp_native::NoAddress;

namespace {

// Text crosses to the socket layer NUL-terminated: whatever follows a NUL
// is not part of it.
std::string_view BeforeNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// A port is its low 16 bits, so 65536 + n is n.
std::uint16_t PortBits(std::int32_t port) { return static_cast<std::uint16_t>(port & 0xFFFF); }

int Fail(int error) {
  SetLastSocketError(error);
  return -1;
}

// inet_addr's network order to host order, whatever the machine's own.
std::uint32_t HostOrder(std::uint32_t network) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&network);
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Makes `s` a socket of the wanted family, replacing it when it is not.
int MatchFamily(SocketHandle& s, bool v6) {
  if (udp_native::IsIPv6Socket(s) == v6) return 0;
  SocketHandle other = InvalidSocket;
  if (udp_native::CreateSocket(other, v6) != 0) return -1;
  CloseUdpSocket(s);
  s = other;
  return 0;
}

// Numeric text, else the name's first IPv4 address, else its first IPv6
// one; nullopt with the IPv4 look-up's error when it has neither.
std::optional<SocketAddress> AddressToSendTo(const std::string& host) {
  if (std::optional<SocketAddress> numeric = ReadNumericAddress(host)) return numeric;
  const std::uint32_t v4 = udp_native::LookUpIPv4(host);
  if (v4 != NoAddress) return SocketAddress{IpAddress::FromIPv4(HostOrder(v4)), false, {}};
  const int error = LastSocketError();
  if (const std::optional<IpAddress> v6 = udp_native::LookUpIPv6(host)) {
    return SocketAddress{*v6, true, {}};
  }
  SetLastSocketError(error);
  return std::nullopt;
}

}  // namespace

std::string WinsockErrorText(int error) {
  std::string text = "Winsock Error: ";
  switch (error) {
    case WsaError::AddressInUse:
      return text + "Address already in use.";
    case WsaError::AddressNotAvailable:
      return text + "Cannot assign requested address.";
    default:
      return text + std::to_string(error - 10000);
  }
}

void ShowWinsockError() { ShowError(WinsockErrorText(LastSocketError())); }

std::string SocketErrorText(int error, std::string_view subject) {
  return WinsockErrorText(error) + udp_native::ErrorDetail(error, subject);
}

void ShowWinsockError(std::string_view subject) {
  ShowError(SocketErrorText(LastSocketError(), subject));
}

std::optional<SocketAddress> ReadNumericAddress(std::string_view text) {
  const std::string plain(BeforeNul(text));
  const std::uint32_t v4 = udp_native::ParseIPv4(plain);
  if (v4 != NoAddress) return SocketAddress{IpAddress::FromIPv4(HostOrder(v4)), false, {}};
  const std::optional<IPv6Text> v6 = ParseIPv6(plain);
  if (!v6) return std::nullopt;
  return SocketAddress{v6->Address, true, v6->Zone};
}

int BindUdpSocket(SocketHandle& s, std::string_view ip, std::int32_t port,
                  std::string_view multicastInterface) {
  // Names are never looked up for binding. Every text that is not a numeric
  // address reads as 255.255.255.255, which Windows refuses and Linux and
  // Wine would accept, leaving a listener that hears nothing: refuse it here.
  const std::optional<SocketAddress> address = ReadNumericAddress(ip);
  if (!address) return Fail(WsaError::AddressNotAvailable);
  if (MatchFamily(s, address->V6) != 0) return -1;
  if (address->Ip.IsMulticast()) {
    return udp_native::JoinGroup(s, *address, PortBits(port), std::string(multicastInterface));
  }
  return udp_native::Bind(s, *address, PortBits(port));
}

int SendUdpText(SocketHandle& s, std::string_view host, std::int32_t port, std::string_view text,
                const MulticastOptions& multicast) {
  // 255.255.255.255 looks up fine yet is no address: report it as such
  // rather than with whatever error an earlier call left behind.
  SetLastSocketError(WsaError::AddressNotAvailable);
  const std::optional<SocketAddress> address = AddressToSendTo(std::string(BeforeNul(host)));
  if (!address) return -1;
  if (MatchFamily(s, address->V6) != 0) return -1;
  if (address->Ip.IsMulticast() && udp_native::SetGroupSending(s, address->V6, multicast) != 0) {
    return -1;
  }
  return udp_native::SendTo(s, *address, PortBits(port), BeforeNul(text));
}
