// Plugin.cpp - Open, Close, Start and Stop on the plug-in's state.
#include "Plugin.h"

#include "KestroPlugins.h"
#include "settings.h"
#include "udp.h"

bool Started = false;
TUdpListener* Listener = nullptr;
std::string IniPath;

namespace {

// Stopping may let the host handle an event in between (the wait keeps sent
// messages flowing on Windows), and that handling may start a listener of
// its own: keep stopping until the reference stays empty.
void StopAnyListener() {
  while (TUdpListener* old = Listener) {
    Listener = nullptr;
    old->StopAndFree();
  }
}

}  // namespace

const char* PluginOpen(TalvexHostHandle host, const std::string& settingsPath) {
  const int error = StartSocketLibrary();
  if (error != 0) {
    SetLastSocketError(error);
    ShowWinsockError();
  }
  IniPath = settingsPath;
  HostWindow = host;
  return PluginDescription;
}

void PluginClose() {
  StopAnyListener();
  Started = false;
  TUdpListener::WaitForAllEnded();
  StopSocketLibrary();
}

void PluginStart() {
  StopAnyListener();
  auto* listener = new TUdpListener();
  Listener = listener;
  listener->Port = ReadIniInteger(IniPath, SettingsSection, PortKey, DefaultPort);
  listener->BoundIP = ReadIniString(IniPath, SettingsSection, BoundIPKey, DefaultBoundIP);
  listener->OnEvent = &RaiseHostEvent;
  listener->Resume();
  Started = true;
}

void PluginStop() {
  StopAnyListener();
  Started = false;
}

std::int32_t PluginListeningPort() { return Listener ? Listener->ListeningPort() : 0; }
