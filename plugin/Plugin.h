// Plugin.h - the plug-in's state and what its exported entry points do.
//
// The platform's Talvex.cpp exports these under the host's names. The state
// lives in one object that only the functions below change. The host's thread
// calls them, and so may the handling of an event on a listener's thread off
// Windows, even while the host's thread is inside one of them: the listener
// and Started are therefore kept under a lock that no wait holds.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Listener.h"
#include "talvex.h"

class TSetupForm;

struct PluginState {
  /// Full path of udp.ini beside the library.
  std::string IniPath;
  /// Where events go: a window on Windows, the delivery interface elsewhere.
  /// Set by Open before any listener runs; listener threads only read it.
  TalvexHostHandle HostWindow = nullptr;
  /// The open setup dialog, or nullptr. A listener thread reads it only
  /// while holding SetupFormMutex, which SetSetupForm takes, so the dialog
  /// is never destroyed under a reader.
  TSetupForm* SetupForm = nullptr;
};

/// The plug-in's state, read-only.
const PluginState& Plugin();

/// What the plug-in's listener state is at one moment.
struct ListenerSnapshot {
  /// The host has started the plug-in and not stopped it.
  bool Started = false;
  /// A listener runs, whoever started it.
  bool Exists = false;
  /// Its ListeningPort and ReceiveBufferBytes: 0 until its socket is ready.
  std::int32_t ListeningPort = 0;
  int ReceiveBufferBytes = 0;
};

/// The listener state, read under its lock.
ListenerSnapshot CurrentListener();

/// Guards PluginState::SetupForm against the listener thread.
std::mutex& SetupFormMutex();

/// The description Open returns.
inline constexpr char PluginDescription[] = "Talvex reciever.";

/// Starts the socket layer (an error box on failure), remembers the settings
/// path and the host; returns PluginDescription.
const char* PluginOpen(TalvexHostHandle host, const std::string& settingsPath);

/// Stops any listener, waits for every listener thread to end, then shuts
/// the socket layer down. A setup dialog open meanwhile is closed.
void PluginClose();

/// Stops whatever listener exists, then starts one with the stored settings
/// that delivers to the host.
void PluginStart();

/// Stops the listener, if any; the plug-in is stopped either way.
void PluginStop();

/// Stops whatever listener exists and runs `listener` (already resumed, or
/// nullptr for none) in its place; Started is left as it is. The dialog's
/// listener comes and goes this way.
void ReplaceListener(TUdpListener* listener);

/// Records the open dialog (nullptr once it is gone), under SetupFormMutex,
/// and how Close ends it.
void SetSetupForm(TSetupForm* form, void (*close)(TSetupForm& form) = nullptr);

/// For tests: runs on the thread in Start once the new listener may run and
/// nothing of the plug-in is held, before Start returns; nullptr for none.
void SetStartedHook(void (*hook)());
