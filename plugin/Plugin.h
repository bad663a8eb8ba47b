// Plugin.h - the plug-in's state and what its exported entry points do.
//
// The platform's Talvex.cpp exports these under the host's names;
// EntryPointStates.cpp holds the state and, in its opening comment, what
// each call does to it from whichever thread it comes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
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
  /// The open setup dialog, or nullptr. Read and changed only under
  /// SetupFormMutex, so the dialog is never destroyed under a reader.
  TSetupForm* SetupForm = nullptr;
};

/// The plug-in's state, read-only.
const PluginState& Plugin();

/// What the plug-in's listener state is at one moment.
struct ListenerSnapshot {
  /// The host has started the plug-in and not stopped it.
  bool Started = false;
  /// A listener runs, the host's or the dialog's.
  bool Exists = false;
  /// Its ListeningPort and ReceiveBufferBytes: 0 until its socket is ready.
  std::int32_t ListeningPort = 0;
  int ReceiveBufferBytes = 0;
};

/// The listener state, read under its lock.
ListenerSnapshot CurrentListener();

/// Guards PluginState::SetupForm against the listener thread.
std::mutex& SetupFormMutex();

/// What Start and Setup say when called before the first Open.
inline constexpr char NotOpenError[] = "The plug-in is not open yet: the host calls Open first.";

/// The description Open returns.
inline constexpr char PluginDescription[] = "Talvex reciever.";

/// Starts the socket layer (an error box on failure), remembers the settings
/// path and the host; returns PluginDescription.
const char* PluginOpen(TalvexHostHandle host, const std::string& settingsPath);

/// Stops any listener, waits until every listener thread has ended, then
/// shuts the socket layer down. A setup dialog open meanwhile is closed.
void PluginClose();

/// Starts a listener with the stored settings that delivers to the host,
/// in place of whatever listened; while the dialog is open, only once it
/// closed. Before the first Open it says that Open comes first; after
/// Close it does nothing.
void PluginStart();

/// Stops the host's listener and waits for its end; the plug-in is stopped
/// either way.
void PluginStop();

// ---- the setup dialog's side (frmSetup.cpp)

enum class SetupBegun { Began, AlreadyOpen, NotOpen, Closed };

/// The dialog `form` is about to open: no other may open meanwhile, and
/// `close` is how Close ends it (from any thread: it must only wake the
/// dialog's own thread). AlreadyOpen when another dialog is open, NotOpen
/// before the first Open, Closed after Close; nothing changed then. Listening is unchanged
/// until TakeOverListening.
SetupBegun ReserveSetup(TSetupForm& form, void (*close)(TSetupForm& form));

/// The dialog's window is there: from now on only the dialog decides who
/// listens. False when Close came first: the dialog is not to be shown.
bool TakeOverListening();

/// Runs `bring` on the open dialog, if one is open, under SetupFormMutex.
void BringSetupToFront(void (*bring)(TSetupForm& form));

/// The dialog's Restart, first half: its listener stopped (hadOne says
/// whether it had one); what to pass to RunDialogListener, or nullopt when
/// the dialog is closing and nothing is to run.
std::optional<std::uint64_t> StopDialogListener(bool& hadOne);

enum class DialogListenerRun { Running, NoThread, NotWanted };

/// The second half: runs `listener` for the dialog, unless the dialog is
/// closing or restarted meanwhile (NotWanted: it was dropped unrun).
DialogListenerRun RunDialogListener(std::uint64_t restart, OwnedListener listener);

/// The dialog closed (or never showed, after ReserveSetup): its listener
/// stopped and waited for, the form forgotten, and, if it had taken
/// listening over, the host's listener started if the plug-in is started.
void EndSetup();

// ---- for tests: a seam at each step where a call reads or publishes state

enum class EntryCall { Open, Close, Start, Stop, Setup, DialogRestart, SetupEnd };
enum class EntryStep {
  Decided,            // its instant has passed
  AddressesReleased,  // retired listeners let go of their addresses
  Built,              // its new listener made, not yet published
  Published,          // published (or dropped)
  Waiting,            // about to wait for a listener's end
  Done,               // about to return (a Stop or Close still under way)
};
using EntryStepHook = void (*)(EntryCall call, EntryStep step);

/// Listeners made and not yet freed, the one listening included.
std::size_t ListenersKept();

/// Calls `hook` at each step, on the calling thread, with no lock held;
/// nullptr for none.
void SetEntryStepHook(EntryStepHook hook);
