// Mirvo.cpp - the sender's one job: a datagram from its first argument.
#include "Mirvo.h"

#include "ErrorBox.h"
#include "settings.h"
#include "udp.h"

namespace {

int Failed() {
  ShowWinsockError();
  return 1;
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
  return SendUdpText(socket, host, port, eventText, *multicast) < 0 ? Failed() : 0;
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
