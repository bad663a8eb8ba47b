// Mirvo.cpp - the sender's one job: a datagram from its first argument.
#include "Mirvo.h"

#include <string>

#include "ErrorBox.h"
#include "settings.h"
#include "udp.h"

namespace {

int Failed() {
  ShowWinsockError();
  return 1;
}

// What a failed send was about: the name that did not look up, else where
// it went, and for a text too long, how long.
std::string SendSubject(int error, const std::string& host, std::int32_t port,
                        std::string_view text) {
  constexpr int FirstLookupError = 11001, LastLookupError = 11004;
  if (error >= FirstLookupError && error <= LastLookupError) return host;
  const std::string destination = host + ":" + std::to_string(port & 0xFFFF);
  if (error == WsaError::MessageTooLong) {
    return std::to_string(text.substr(0, text.find('\0')).size()) + " bytes to " + destination;
  }
  return destination;
}

int SendWith(SocketHandle& socket, std::string_view eventText, const std::string& settingsPath) {
  const std::int32_t port = ReadIniInteger(settingsPath, SettingsSection, PortKey, DefaultPort);
  const std::string host =
      ReadIniString(settingsPath, SettingsSection, RemoteHostKey, DefaultRemoteHost);
  std::string error;
  const std::optional<MulticastOptions> multicast = ReadMulticastOptions(settingsPath, error);
  if (!multicast) {
    ShowError(error);
    return 1;
  }
  if (SendUdpText(socket, host, port, eventText, *multicast) >= 0) return 0;
  ShowWinsockError(SendSubject(LastSocketError(), host, port, eventText));
  return 1;
}

}  // namespace

int SendEvent(std::string_view eventText, const std::string& settingsPath) {
  if (const int error = StartSocketLibrary(); error != 0) {
    SetLastSocketError(error);
    return Failed();
  }
  SocketHandle socket = InvalidSocket;
  int status = 0;
  if (CreateUdpSocket(socket) != 0) {
    status = Failed();
  } else {
    status = SendWith(socket, eventText, settingsPath);
    CloseUdpSocket(socket);
  }
  StopSocketLibrary();
  return status;
}
