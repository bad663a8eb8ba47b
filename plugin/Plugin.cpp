// Plugin.cpp - Open, Close, Start and Stop on the plug-in's state.
#include "Plugin.h"

#include <atomic>
#include <optional>
#include <utility>

#include "AllowedSenders.h"
#include "ErrorBox.h"
#include "KestroPlugins.h"
#include "settings.h"
#include "udp.h"

namespace {

PluginState state;
std::mutex setupFormMutex;

// The listener and Started, under stateMutex. It is held only to read or
// swap them, never while waiting for a listener: a listener's event may be
// handled meanwhile, and its handling may call Stop or Start.
std::mutex stateMutex;
bool started = false;
TUdpListener* listener = nullptr;

// Every listener that delivers to the host takes this turn, so that one
// started from inside an event's handling waits until the handling returned.
DeliveryTurn hostTurn;

std::atomic<void (*)()> startedHook{nullptr};

// How Close ends the open dialog; the dialog says, so that the plug-in's
// state needs none of the dialog's code.
void (*closeSetupForm)(TSetupForm& form) = nullptr;

TUdpListener* TakeListener() {
  std::lock_guard lock(stateMutex);
  return std::exchange(listener, nullptr);
}

// Stopping may let the host handle an event in between (the wait keeps sent
// messages flowing on Windows), and that handling may start a listener of
// its own: keep stopping until the reference stays empty.
void StopAnyListener() {
  while (TUdpListener* old = TakeListener()) old->StopAndFree();
}

// Makes `next` the listener once none is left to stop, with Started set as
// asked: false when another Start put a listener in the place meanwhile, and
// that one has to be stopped first. Resumes `next` when asked to, under the
// lock, so that no Stop can take it before it is published.
enum class Publish { Only, AndResume };
struct Published {
  bool done = false;
  bool running = false;
};

Published TryPublish(OwnedListener& next, bool setStarted, Publish how) {
  std::lock_guard lock(stateMutex);
  if (listener) return {};
  const bool running = how == Publish::AndResume && next && next->Resume();
  listener = next.release();
  if (setStarted) started = true;
  return {true, running};
}

Published PublishListener(OwnedListener next, bool setStarted, Publish how) {
  for (;;) {
    StopAnyListener();
    const Published published = TryPublish(next, setStarted, how);
    if (published.done) return published;
  }
}

}  // namespace

const PluginState& Plugin() { return state; }

ListenerSnapshot CurrentListener() {
  std::lock_guard lock(stateMutex);
  if (!listener) return {started};
  return {started, true, listener->ListeningPort(), listener->ReceiveBufferBytes()};
}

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
  // The dialog's modal loop, further up this thread, ends once Close
  // returned to it.
  if (state.SetupForm && closeSetupForm) closeSetupForm(*state.SetupForm);
  StopAnyListener();
  {
    std::lock_guard lock(stateMutex);
    started = false;
  }
  TUdpListener::WaitForAllEnded();
  StopSocketLibrary();
}

void PluginStart() {
  TUdpListener::ReapEndedThreads();
  StopAnyListener();
  std::string error;
  const std::optional<AllowedSenders> allowed = ReadAllowedSenders(state.IniPath, error);
  if (!allowed) {
    // A list that cannot be read must not let everyone in: nobody is heard.
    {
      std::lock_guard lock(stateMutex);
      started = true;
    }
    ShowError(error);
    return;
  }
  OwnedListener next(new TUdpListener());
  next->Allowed = *allowed;
  next->Port = ReadIniInteger(state.IniPath, SettingsSection, PortKey, DefaultPort);
  next->BoundIP = ReadIniString(state.IniPath, SettingsSection, BoundIPKey, DefaultBoundIP);
  next->OnEvent = &RaiseHostEvent;
  next->Turn = &hostTurn;
  const bool running = PublishListener(std::move(next), true, Publish::AndResume).running;
  // The new listener may already deliver, and its event's handling stop and
  // free it: nothing of it is touched from here on.
  if (void (*hook)() = startedHook.load()) hook();
  if (!running) ShowError(ListenerThreadError);
}

void PluginStop() {
  TUdpListener::ReapEndedThreads();
  // A Start made meanwhile from inside a handling (of the listener this waits
  // for) is undone too: nothing is delivered once Stop returned.
  for (;;) {
    StopAnyListener();
    std::lock_guard lock(stateMutex);
    if (listener) continue;
    started = false;
    return;
  }
}

void ReplaceListener(TUdpListener* next) {
  TUdpListener::ReapEndedThreads();
  PublishListener(OwnedListener(next), false, Publish::Only);
}

void SetSetupForm(TSetupForm* form, void (*close)(TSetupForm& form)) {
  std::lock_guard lock(setupFormMutex);
  state.SetupForm = form;
  closeSetupForm = close;
}

void SetStartedHook(void (*hook)()) { startedHook.store(hook); }
