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

int BindUdpSocket(SocketHandle s, std::string_view ip, std::int32_t port) {
  // Names are never looked up for binding. Every text that is not a numeric
  // address reads as 255.255.255.255, which Windows refuses and Linux and
  // Wine would accept, leaving a listener that hears nothing: refuse it here.
  const std::uint32_t address = udp_native::ParseIPv4(std::string(BeforeNul(ip)));
  if (address == NoAddress) {
    SetLastSocketError(WsaError::AddressNotAvailable);
    return -1;
  }
  return udp_native::BindIPv4(s, address, PortBits(port));
}

int SendUdpText(SocketHandle s, std::string_view host, std::int32_t port, std::string_view text) {
  // 255.255.255.255 looks up fine yet is no address: report it as such
  // rather than with whatever error an earlier call left behind.
  SetLastSocketError(WsaError::AddressNotAvailable);
  const std::string hostText(BeforeNul(host));
  std::uint32_t address = udp_native::ParseIPv4(hostText);
  if (address == NoAddress) address = udp_native::LookUpIPv4(hostText);
  if (address == NoAddress) return -1;
  return udp_native::SendToIPv4(s, address, PortBits(port), BeforeNul(text));
}
