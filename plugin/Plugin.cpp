// Plugin.cpp - Open, Close, Start and Stop on the plug-in's state.
#include "Plugin.h"

#include "KestroPlugins.h"
#include "settings.h"
#include "udp.h"

namespace {

PluginState state;
std::mutex setupFormMutex;

// Stopping may let the host handle an event in between (the wait keeps sent
// messages flowing on Windows), and that handling may start a listener of
// its own: keep stopping until the reference stays empty.
void StopAnyListener() {
  while (TUdpListener* old = state.Listener) {
    state.Listener = nullptr;
    old->StopAndFree();
  }
}

}  // namespace

const PluginState& Plugin() { return state; }

std::mutex& SetupFormMutex() { return setupFormMutex; }

const char* PluginOpen(TalvexHostHandle host, const std::string& settingsPath) {
  const int error = StartSocketLibrary();
  if (error != 0) {
    SetLastSocketError(error);
    ShowWinsockError();
  }
  state.IniPath = settingsPath;
  state.HostWindow = host;
  return PluginDescription;
}

void PluginClose() {
  StopAnyListener();
  state.Started = false;
  TUdpListener::WaitForAllEnded();
  StopSocketLibrary();
}

void PluginStart() {
  StopAnyListener();
  auto* listener = new TUdpListener();
  state.Listener = listener;
  listener->Port = ReadIniInteger(state.IniPath, SettingsSection, PortKey, DefaultPort);
  listener->BoundIP = ReadIniString(state.IniPath, SettingsSection, BoundIPKey, DefaultBoundIP);
  listener->OnEvent = &RaiseHostEvent;
  listener->Resume();
  state.Started = true;
}

void PluginStop() {
  StopAnyListener();
  state.Started = false;
}

void ReplaceListener(TUdpListener* listener) {
  StopAnyListener();
  state.Listener = listener;
}

void SetSetupForm(TSetupForm* form) {
  std::lock_guard lock(setupFormMutex);
  state.SetupForm = form;
}
