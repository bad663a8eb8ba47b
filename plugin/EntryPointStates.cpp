// EntryPointStates.cpp - the plug-in's state, and what each entry point does
// to it, in one place.
//
// The state, under `mutex` (the one lock; never held while anything waits):
//
//            Open                 Start / Stop             Setup
//   Closed -------> Open: started? --------------> ... ------------> dialog open
//     ^                |  who listens: the host's listener or the dialog's
//     +----- Close ----+  (`current`, possibly none), `generation`,
//                         `stopping` (Stops and Closes still under way)
//
// Every listener the plug-in made stays in `listeners` until its thread was
// joined: `current`, and the retired ones, whose listening ended at one
// instant but whose thread may still finish a handling.
//
// Each call takes effect at one instant, under the lock ("at"), then does the
// slow work unlocked ("then"). Calls may come from the host's thread, from
// inside the handling of an event (a listener's thread off Windows; the
// host's thread, nested, on Windows), or from any other thread (a host's
// timer); they take effect in the order of their instants, except that a
// Stop or Close under way wins over every Start that overlaps it.
//
//   Open   at: Closed -> Open; the host and udp.ini's path remembered.
//   (Before the first Open, Start and Setup only say that Open comes first.
//   After Close they do nothing: a Close made on another thread may just
//   have won over them.)
//   Start  at: nothing if Closed or a Stop/Close is under way. Else started;
//              and unless the dialog is open: `current` retired, the
//              generation bumped.
//          then: retired listeners let go of their addresses; udp.ini read,
//              the listener made; at: it becomes `current` and runs if the
//              generation is still its own, else it is dropped unrun.
//   Stop   at: not started; unless the dialog is open, `current` retired and
//              the generation bumped; the Stop counts as under way.
//          then: addresses let go; waits until each listener retired so far
//              has ended (one that waits for the caller, its own handling,
//              is left to end once that returns); at: no longer under way.
//   Close  at: Closed, not started, `current`
//              retired whoever's it is, the generation bumped, an open dialog
//              asked to close; under way.
//          then: as Stop, but a listener that waits for the caller keeps the
//              library loaded until its thread has ended, and frees itself;
//              the socket layer shut down; at: no longer under way. Closed
//              already (from inside a handling that still goes on), Close
//              and Stop only wait.
//   Setup  at: nothing if Closed; if a dialog is open, it is brought to the
//              front. Else the dialog reserved, listening unchanged, while
//              its window is made (a dialog that cannot be shown changes
//              nothing); at: the dialog open, `current` retired, the
//              generation bumped. While it is open, Start and Stop only
//              change `started`; only the dialog's Restart changes who
//              listens (at: its listener retired, the generation bumped;
//              then: addresses let go, the new one made; at: it runs if the
//              generation is still its own and the dialog not closing).
//          closing: at: the dialog closed, its listener retired, and, if
//              Open, started and no Stop under way, a Start as above.
//
// So: no listener delivers to the host once Stop or Close returned (each
// waits for every listener it retired or found retired, and none runs that
// was made before their instant); a listener binds only after every retired
// one let go of its address; and since a listener inside a handling lets go
// at once, no wait here ever waits for a handling, except the wait for a
// listener's end, which is never the caller's own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <utility>

#include "AllowedSenders.h"
#include "ErrorBox.h"
#include "KestroPlugins.h"
#include "Plugin.h"
#include "SettingsCheck.h"
#include "settings.h"
#include "udp.h"

namespace {

enum class Owner { Host, Dialog };

// A listener the plug-in made, until its thread was joined and it is freed.
struct Managed {
  TUdpListener* listener = nullptr;
  Managed* next = nullptr;
  Owner owner = Owner::Host;
  std::uint64_t serial = 0;     // in the order made
  bool retired = false;         // its listening ended
  std::uint64_t retiredAt = 0;  // the generation that retired it
  int users = 0;                // calls working with it unlocked right now
  bool ended = false;           // its thread's body returned
  bool joined = false;          // someone waited for its thread's end
  bool orphan = false;          // left to end alone, freeing itself
};

// The setup dialog: none; reserved while Setup makes its window (listening
// unchanged, so that a dialog that cannot be shown changes nothing); open
// once it took listening over.
enum class Dialog { None, Reserved, Open };

struct State {
  std::mutex mutex;
  bool everOpened = false;  // before the first Open, a call is the host's mistake
  bool open = false;
  bool started = false;
  Dialog dialog = Dialog::None;
  bool dialogClosing = false;  // Close asked the dialog to end
  int stopping = 0;            // Stops and Closes under way
  std::uint64_t generation = 0;
  std::uint64_t serials = 0;
  Managed* current = nullptr;
  Managed* listeners = nullptr;  // every one not yet freed, current included
};

State state;
PluginState plugin;
std::mutex setupFormMutex;
// How Close ends the open dialog; the dialog says, so that the plug-in's
// state needs none of the dialog's code.
void (*closeSetupForm)(TSetupForm& form) = nullptr;

// Every listener that delivers to the host takes this turn, so that one
// started from inside an event's handling waits until the handling returned.
DeliveryTurn hostTurn;

std::atomic<EntryStepHook> stepHook{nullptr};

void Step(EntryCall call, EntryStep step) {
  if (EntryStepHook hook = stepHook.load()) hook(call, step);
}

// ---- the registry; every function named ...Locked runs under state.mutex.

void RetireCurrentLocked() {
  Managed* retiring = std::exchange(state.current, nullptr);
  if (!retiring) return;
  retiring->retired = true;
  retiring->retiredAt = state.generation;
  retiring->listener->Retire();
}

void UnlinkLocked(Managed* entry) {
  for (Managed** link = &state.listeners; *link; link = &(*link)->next) {
    if (*link == entry) {
      *link = entry->next;
      return;
    }
  }
}

// Done with `entry` unlocked; the listener to free once nobody needs it:
// joined, or an orphan that ended while someone still had it.
TUdpListener* LetGoLocked(Managed* entry) {
  --entry->users;
  if (entry->users > 0 || !(entry->joined || (entry->orphan && entry->ended))) return nullptr;
  UnlinkLocked(entry);
  TUdpListener* listener = entry->listener;
  delete entry;
  return listener;
}

void Free(TUdpListener* listener) { delete listener; }

// The retired listener after serial `after` that `wanted` picks, taken for
// use unlocked; nullptr when none is left.
template <typename Wanted>
Managed* NextRetiredLocked(std::uint64_t after, Wanted wanted) {
  Managed* next = nullptr;
  for (Managed* entry = state.listeners; entry; entry = entry->next) {
    if (!entry->retired || entry->serial <= after || !wanted(*entry)) continue;
    if (!next || entry->serial < next->serial) next = entry;
  }
  if (next) ++next->users;
  return next;
}

// Every retired listener picked by `wanted`, in the order made, each handed
// to `work` unlocked. Each is visited once: serials only grow.
template <typename Wanted, typename Work>
void ForEachRetired(Wanted wanted, Work work) {
  std::uint64_t after = 0;
  for (;;) {
    Managed* entry = nullptr;
    {
      std::lock_guard lock(state.mutex);
      entry = NextRetiredLocked(after, wanted);
    }
    if (!entry) return;
    after = entry->serial;
    work(*entry);
    TUdpListener* freed = nullptr;
    {
      std::lock_guard lock(state.mutex);
      freed = LetGoLocked(entry);
    }
    Free(freed);
  }
}

// Before anything binds: every retired listener's address let go.
void ReleaseRetiredAddresses() {
  ForEachRetired([](const Managed& entry) { return !entry.joined; },
                 [](Managed& entry) { entry.listener->ReleaseAddress(); });
}

void Join(Managed& entry) {
  entry.listener->WaitForEnd();
  std::lock_guard lock(state.mutex);
  entry.joined = true;
}

// What to do with a listener that waits for the caller.
enum class Caller { LeaveForLater, Orphan };

// Waits for the end of every listener retired up to `generation` that
// `wanted` picks, but one that waits for the caller.
template <typename Wanted>
void WaitForRetired(EntryCall call, std::uint64_t generation, Wanted wanted, Caller caller) {
  ForEachRetired(
      [generation, wanted](const Managed& entry) {
        return entry.retiredAt <= generation && !entry.joined && wanted(entry);
      },
      [call, caller](Managed& entry) {
        if (entry.listener->WaitsForCaller()) {
          if (caller == Caller::LeaveForLater || entry.orphan) return;
          // Its handling called Close: nobody is left to wait for it.
          entry.listener->HoldLibraryUntilEnd();
          std::lock_guard lock(state.mutex);
          entry.orphan = true;
          return;
        }
        Step(call, EntryStep::Waiting);
        Join(entry);
      });
}

bool AnyOwner(const Managed&) { return true; }

// Releases the threads of retired listeners that have ended by now, so that
// a host that starts again from inside every handling for hours keeps only
// a couple of them. Never waits for a running one.
void ReapEnded() {
  ForEachRetired(
      [](const Managed& entry) {
        return entry.ended && !entry.joined && !entry.orphan && entry.users == 0;
      },
      [](Managed& entry) { Join(entry); });
}

// The listener's own last look: an orphan nobody waits for frees itself.
bool OnListenerThreadEnd(TUdpListener& listener) {
  std::lock_guard lock(state.mutex);
  for (Managed* entry = state.listeners; entry; entry = entry->next) {
    if (entry->listener != &listener) continue;
    entry->ended = true;
    if (!entry->orphan || entry->users > 0) return false;
    UnlinkLocked(entry);
    delete entry;
    return true;
  }
  return false;
}

// Makes `listener` a managed one, not yet running; nullptr when out of memory
// (the listener is then freed).
Managed* Manage(OwnedListener listener, Owner owner) {
  auto* entry = new Managed;
  entry->owner = owner;
  entry->listener = listener.release();
  entry->listener->OnThreadEnd = &OnListenerThreadEnd;
  return entry;
}

enum class Published { Running, NoThread, NotWanted };

// Makes `entry` current and runs it, if `wanted` still holds at this instant.
template <typename Wanted>
Published Publish(Managed* entry, Wanted wanted) {
  {
    std::lock_guard lock(state.mutex);
    if (wanted()) {
      entry->serial = ++state.serials;
      entry->next = state.listeners;
      state.listeners = entry;
      state.current = entry;
      // Resumed under the lock, so that no Stop can retire it unrun.
      return entry->listener->Resume() ? Published::Running : Published::NoThread;
    }
  }
  // Never ran: nothing to let go but the memory.
  Free(entry->listener);
  delete entry;
  return Published::NotWanted;
}

// The host's listener, made from udp.ini; nullptr when nobody may be heard.
OwnedListener MakeHostListener() {
  ShowSettingsWarnings(plugin.IniPath);
  std::string error;
  const std::optional<AllowedSenders> allowed = ReadAllowedSenders(plugin.IniPath, error);
  if (!allowed) {
    // A list that cannot be read must not let everyone in: nobody is heard.
    ShowError(error);
    return nullptr;
  }
  OwnedListener next(new TUdpListener());
  next->Allowed = *allowed;
  next->Port = ReadIniInteger(plugin.IniPath, SettingsSection, PortKey, DefaultPort);
  next->BoundIP = ReadIniString(plugin.IniPath, SettingsSection, BoundIPKey, DefaultBoundIP);
  next->MulticastInterface =
      ReadIniString(plugin.IniPath, SettingsSection, MulticastInterfaceKey, "");
  next->OnEvent = &RaiseHostEvent;
  next->Turn = &hostTurn;
  return next;
}

// The rest of a Start whose instant made `generation`: addresses let go,
// the listener made and run unless a later call took over meanwhile.
void StartHostListener(EntryCall call, std::uint64_t generation) {
  ReleaseRetiredAddresses();
  Step(call, EntryStep::AddressesReleased);
  OwnedListener made = MakeHostListener();
  if (!made) return;
  Managed* entry = Manage(std::move(made), Owner::Host);
  Step(call, EntryStep::Built);
  const Published published = Publish(entry, [generation] {
    return state.generation == generation && state.dialog != Dialog::Open && state.stopping == 0;
  });
  // The new listener may already deliver, and its event's handling retire
  // it: nothing of it is touched from here on.
  Step(call, EntryStep::Published);
  if (published == Published::NoThread) ShowError(ListenerThreadError);
}

}  // namespace

const PluginState& Plugin() { return plugin; }

std::mutex& SetupFormMutex() { return setupFormMutex; }

ListenerSnapshot CurrentListener() {
  std::lock_guard lock(state.mutex);
  if (!state.current) return {state.started};
  const TUdpListener& listener = *state.current->listener;
  return {state.started, true, listener.ListeningPort(), listener.ReceiveBufferBytes()};
}

const char* PluginOpen(TalvexHostHandle host, const std::string& settingsPath) {
  bool startLibrary = false;
  {
    std::lock_guard lock(state.mutex);
    startLibrary = !state.open;
    state.open = true;
    state.everOpened = true;
    plugin.IniPath = settingsPath;
    plugin.HostWindow = host;
  }
  Step(EntryCall::Open, EntryStep::Decided);
  const int error = startLibrary ? StartSocketLibrary() : 0;
  if (error != 0) {
    SetLastSocketError(error);
    ShowWinsockError();
  }
  return PluginDescription;
}

void PluginClose() {
  std::uint64_t generation = 0;
  bool closing = false;
  bool closeDialog = false;
  {
    std::lock_guard lock(state.mutex);
    // Closed already, maybe from inside a handling that is still going on:
    // this Close still waits for that.
    closing = state.open;
    if (closing) {
      state.open = false;
      state.started = false;
      ++state.stopping;
      ++state.generation;
      RetireCurrentLocked();
      closeDialog = state.dialog != Dialog::None && !state.dialogClosing;
      state.dialogClosing = state.dialog != Dialog::None;
    }
    generation = state.generation;
  }
  Step(EntryCall::Close, EntryStep::Decided);
  if (closeDialog) {
    // The dialog's own thread hides it; its modal loop ends once woken.
    std::lock_guard lock(setupFormMutex);
    if (plugin.SetupForm && closeSetupForm) closeSetupForm(*plugin.SetupForm);
  }
  ReleaseRetiredAddresses();
  Step(EntryCall::Close, EntryStep::AddressesReleased);
  WaitForRetired(EntryCall::Close, generation, &AnyOwner, Caller::Orphan);
  if (closing) StopSocketLibrary();
  Step(EntryCall::Close, EntryStep::Done);
  if (!closing) return;
  std::lock_guard lock(state.mutex);
  --state.stopping;
}

void PluginStart() {
  ReapEnded();
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(state.mutex);
    if (!state.everOpened) {
      lock.unlock();
      return ShowError(NotOpenError);
    }
    // Closed, or a Stop or Close under way that wins over this Start.
    if (!state.open || state.stopping > 0) return;
    state.started = true;
    // The dialog keeps listening; the host's listener comes once it closed.
    if (state.dialog == Dialog::Open) return;
    generation = ++state.generation;
    RetireCurrentLocked();
  }
  Step(EntryCall::Start, EntryStep::Decided);
  StartHostListener(EntryCall::Start, generation);
  Step(EntryCall::Start, EntryStep::Done);
}

void PluginStop() {
  ReapEnded();
  std::uint64_t generation = 0;
  bool counted = false;
  {
    std::lock_guard lock(state.mutex);
    state.started = false;
    // Closed: nothing listens, but a handling may still go on after a
    // Close made inside it; this Stop waits for it all the same.
    counted = state.open;
    if (counted) ++state.stopping;
    if (counted && state.dialog != Dialog::Open) {
      ++state.generation;
      RetireCurrentLocked();
    }
    generation = state.generation;
  }
  Step(EntryCall::Stop, EntryStep::Decided);
  ReleaseRetiredAddresses();
  Step(EntryCall::Stop, EntryStep::AddressesReleased);
  WaitForRetired(
      EntryCall::Stop, generation, [](const Managed& entry) { return entry.owner == Owner::Host; },
      Caller::LeaveForLater);
  Step(EntryCall::Stop, EntryStep::Done);
  if (!counted) return;
  std::lock_guard lock(state.mutex);
  --state.stopping;
}

SetupBegun ReserveSetup(TSetupForm& form, void (*close)(TSetupForm& form)) {
  ReapEnded();
  {
    std::lock_guard lock(state.mutex);
    if (!state.everOpened) return SetupBegun::NotOpen;
    if (!state.open) return SetupBegun::Closed;
    if (state.dialog != Dialog::None) return SetupBegun::AlreadyOpen;
    state.dialog = Dialog::Reserved;
    state.dialogClosing = false;
  }
  std::lock_guard lock(setupFormMutex);
  plugin.SetupForm = &form;
  closeSetupForm = close;
  return SetupBegun::Began;
}

bool TakeOverListening() {
  {
    std::lock_guard lock(state.mutex);
    if (state.dialogClosing) return false;
    state.dialog = Dialog::Open;
    ++state.generation;
    RetireCurrentLocked();
  }
  Step(EntryCall::Setup, EntryStep::Decided);
  ReleaseRetiredAddresses();
  Step(EntryCall::Setup, EntryStep::AddressesReleased);
  return true;
}

void BringSetupToFront(void (*bring)(TSetupForm& form)) {
  std::lock_guard lock(setupFormMutex);
  if (plugin.SetupForm) bring(*plugin.SetupForm);
}

std::optional<std::uint64_t> StopDialogListener(bool& hadOne) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state.mutex);
    if (state.dialog != Dialog::Open || state.dialogClosing) return std::nullopt;
    hadOne = state.current != nullptr;
    generation = ++state.generation;
    RetireCurrentLocked();
  }
  Step(EntryCall::DialogRestart, EntryStep::Decided);
  ReleaseRetiredAddresses();
  // Its last event must not reach the labels the dialog clears next.
  WaitForRetired(
      EntryCall::DialogRestart, generation,
      [](const Managed& entry) { return entry.owner == Owner::Dialog; }, Caller::LeaveForLater);
  Step(EntryCall::DialogRestart, EntryStep::AddressesReleased);
  return generation;
}

DialogListenerRun RunDialogListener(std::uint64_t generation, OwnedListener listener) {
  Managed* entry = Manage(std::move(listener), Owner::Dialog);
  Step(EntryCall::DialogRestart, EntryStep::Built);
  const Published published = Publish(entry, [generation] {
    return state.generation == generation && state.dialog == Dialog::Open && !state.dialogClosing;
  });
  Step(EntryCall::DialogRestart, EntryStep::Published);
  switch (published) {
    case Published::Running:
      return DialogListenerRun::Running;
    case Published::NoThread:
      return DialogListenerRun::NoThread;
    case Published::NotWanted:
      break;
  }
  return DialogListenerRun::NotWanted;
}

void EndSetup() {
  std::uint64_t generation = 0;
  bool tookOver = false;
  bool restart = false;
  {
    std::lock_guard lock(state.mutex);
    tookOver = state.dialog == Dialog::Open;
    state.dialog = Dialog::None;
    state.dialogClosing = false;
    if (tookOver) {
      generation = ++state.generation;
      RetireCurrentLocked();
      restart = state.open && state.started && state.stopping == 0;
    }
  }
  if (tookOver) {
    Step(EntryCall::SetupEnd, EntryStep::Decided);
    ReleaseRetiredAddresses();
    // Nothing may call into the dialog once it is gone.
    WaitForRetired(
        EntryCall::SetupEnd, generation,
        [](const Managed& entry) { return entry.owner == Owner::Dialog; }, Caller::LeaveForLater);
  }
  {
    std::lock_guard lock(setupFormMutex);
    plugin.SetupForm = nullptr;
    closeSetupForm = nullptr;
  }
  if (restart) StartHostListener(EntryCall::SetupEnd, generation);
  Step(EntryCall::SetupEnd, EntryStep::Done);
}

std::size_t ListenersKept() {
  std::lock_guard lock(state.mutex);
  std::size_t kept = 0;
  for (const Managed* entry = state.listeners; entry; entry = entry->next) ++kept;
  return kept;
}

void SetEntryStepHook(EntryStepHook hook) { stepHook.store(hook); }
