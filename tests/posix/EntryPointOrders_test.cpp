// EntryPointOrders_test.cpp - every pair of entry points a host may overlap:
// one made on the host's thread, one made inside the handling of an event,
// the first of them held at each step where it reads or publishes the
// plug-in's state until the second has returned (or waits in turn).
//
// Each row loads a fresh copy of a test build of the plug-in (its seams
// exported), has it listen while datagrams keep coming, plays the two calls,
// and then holds the header's word: nothing reaches the host once a Stop or
// Close returned, nor while the dialog is open; one delivery at a time; no
// error box (none is about the plug-in's own port, nor anything else); the
// state each order must leave; and Close then dlclose unloads the library
// and leaves no thread or descriptor behind.
#include <dirent.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "Plugin.h"
#include "TempDir.h"
#include "talvex.h"

// After a Close inside a handling, that handling's thread lets go of the
// library last, after the host's own dlclose: the unload (the library's
// static destructors, the loader freeing its records) runs there, ordered
// after the host's last uses by the loader's lock, which the thread
// sanitizer does not model. Only what the unload itself runs is left out.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:cxa_at_exit_wrapper\nrace:_dl_close_worker\n";
}

namespace {

using namespace std::chrono_literals;

constexpr auto HangLimit = 30s;  // only a deadlock takes this long

enum class Call { Start, Stop, Close, Setup };
enum class First { Host, Inside };

const char* NameOf(Call call) {
  switch (call) {
    case Call::Start:
      return "Start";
    case Call::Stop:
      return "Stop";
    case Call::Close:
      return "Close";
    case Call::Setup:
      return "Setup";
  }
  return "?";
}

const char* NameOf(EntryCall call) {
  static const char* const names[] = {"Open",  "Close",   "Start",   "Stop",
                                      "Setup", "Restart", "SetupEnd"};
  return names[static_cast<int>(call)];
}

const char* NameOf(EntryStep step) {
  static const char* const names[] = {"Decided",   "Released", "Built",
                                      "Published", "Waiting",  "Done"};
  return names[static_cast<int>(step)];
}

struct Hold {
  EntryCall call;
  EntryStep step;
};

// Where a call of each kind reads or publishes state.
std::vector<Hold> HoldsOf(Call call) {
  switch (call) {
    case Call::Start:
      return {{EntryCall::Start, EntryStep::Decided},
              {EntryCall::Start, EntryStep::AddressesReleased},
              {EntryCall::Start, EntryStep::Built},
              {EntryCall::Start, EntryStep::Published},
              {EntryCall::Start, EntryStep::Done}};
    case Call::Stop:
    case Call::Close: {
      const EntryCall which = call == Call::Stop ? EntryCall::Stop : EntryCall::Close;
      return {{which, EntryStep::Decided},
              {which, EntryStep::AddressesReleased},
              {which, EntryStep::Waiting},
              {which, EntryStep::Done}};
    }
    case Call::Setup:
      return {{EntryCall::Setup, EntryStep::Decided},
              {EntryCall::Setup, EntryStep::AddressesReleased},
              {EntryCall::DialogRestart, EntryStep::Decided},
              {EntryCall::DialogRestart, EntryStep::Built},
              {EntryCall::DialogRestart, EntryStep::Published},
              {EntryCall::SetupEnd, EntryStep::Decided},
              {EntryCall::SetupEnd, EntryStep::Published},
              {EntryCall::SetupEnd, EntryStep::Done}};
  }
  return {};
}

struct OrderCase {
  Call host;
  Call inside;
  First first;
  Hold hold;

  bool Has(Call call) const { return host == call || inside == call; }
  Call Second() const { return first == First::Host ? inside : host; }

  // Whether the host hears once both calls returned: a Stop or Close that
  // overlaps a Start wins; calls one after the other act in that order.
  bool LeavesTheHostHearing(bool overlapped) const {
    if (Has(Call::Close)) return false;
    if (!Has(Call::Stop)) return true;
    return !overlapped && Second() == Call::Start;
  }
  std::string Name() const {
    return std::string("Host") + NameOf(host) + "Inside" + NameOf(inside) +
           (first == First::Host ? "HostHeldAt" : "InsideHeldAt") + NameOf(hold.call) +
           NameOf(hold.step);
  }
};

std::vector<OrderCase> AllOrders() {
  std::vector<OrderCase> cases;
  for (Call host : {Call::Start, Call::Stop, Call::Close, Call::Setup})
    for (Call inside : {Call::Start, Call::Stop, Call::Close, Call::Setup})
      for (First first : {First::Host, First::Inside})
        for (const Hold& hold : HoldsOf(first == First::Host ? host : inside))
          cases.push_back({host, inside, first, hold});
  return cases;
}

// What the process holds, for leaks.
std::size_t EntriesIn(const char* directory) {
  std::size_t count = 0;
  if (DIR* entries = opendir(directory)) {
    while (readdir(entries)) ++count;
    closedir(entries);
  }
  return count;
}

// One of the two callers.
struct Party {
  std::atomic<bool> returned{false};
  std::atomic<bool> waiting{false};  // for a listener's end, until its next step
  std::atomic<int> modal{0};         // dialogs' modal loops it runs
  long returnedAt = 0;

  // It will not go on by itself before the other party does something.
  bool Settled() const { return returned || waiting || modal > 0; }
};

// Everything the seams and the host's handling share with the test body;
// one row at a time.
struct Play {
  OrderCase order{};
  std::mutex mutex;
  std::condition_variable changed;
  Party host;
  Party inside;
  Party* heldParty = nullptr;
  bool held = false;        // the first party reached its hold
  bool overlapped = false;  // the second call began before the first returned
  bool insideEntered = false;
  std::atomic<bool> armed{false};
  std::atomic<long> ticks{0};
  std::vector<long> deliveries;  // the tick at which each began
  std::atomic<int> delivering{0};
  std::atomic<int> mostDelivering{0};
  long handlingEndedAt = 0;  // the handling that made the inside call
  long dialogTookOverAt = 0;
  long dialogEndedAt = 0;
  std::vector<std::string> boxes;
  std::atomic<bool> marked{false};

  // The plug-in's exports in the loaded copy.
  decltype(&::Start) start = nullptr;
  decltype(&::Stop) stop = nullptr;
  decltype(&::Close) close = nullptr;
  decltype(&::Setup) setup = nullptr;
  int (*closeDialogs)() = nullptr;

  void Notify() {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
};

Play* play = nullptr;
thread_local Party* callingParty = nullptr;

// Waits until `done` holds or a deadlock is evident; a deadlock ends the row.
template <typename Done>
void AwaitOrAbort(std::unique_lock<std::mutex>& lock, Done done, const char* what) {
  if (!play->changed.wait_for(lock, HangLimit, done)) {
    std::fprintf(stderr, "%s: deadlock: %s\n", play->order.Name().c_str(), what);
    std::abort();
  }
}

void OnStep(int callNumber, int stepNumber) {
  Party* me = callingParty;
  if (!me) return;  // the test's own set-up and tidy-up
  const auto call = static_cast<EntryCall>(callNumber);
  const auto step = static_cast<EntryStep>(stepNumber);
  std::unique_lock lock(play->mutex);
  if (call == EntryCall::Setup && step == EntryStep::Decided)
    play->dialogTookOverAt = ++play->ticks;
  if (call == EntryCall::SetupEnd && step == EntryStep::Decided)
    play->dialogEndedAt = ++play->ticks;
  me->waiting = step == EntryStep::Waiting;
  play->changed.notify_all();
  const Hold& hold = play->order.hold;
  if (me != play->heldParty || play->held || call != hold.call || step != hold.step) return;
  play->held = true;
  play->changed.notify_all();
  Party* other = me == &play->host ? &play->inside : &play->host;
  AwaitOrAbort(
      lock, [other] { return other->Settled(); },
      "the held call waits for the other, which never returned");
}

void OnModal(int entering) {
  if (Party* me = callingParty) {
    me->modal += entering ? 1 : -1;
    play->Notify();
  }
}

void OnBox(const char* text) {
  std::lock_guard lock(play->mutex);
  play->boxes.emplace_back(text);
}

void Perform(Call call) {
  switch (call) {
    case Call::Start:
      return play->start();
    case Call::Stop:
      return play->stop();
    case Call::Close:
      return play->close();
    case Call::Setup:
      return play->setup();
  }
}

// Plays one party's call: the second waits until the first is held at its
// step, waits, or returned.
void PlayParty(Party& me, Call call, bool isFirst) {
  Party& other = &me == &play->host ? play->inside : play->host;
  if (!isFirst) {
    std::unique_lock lock(play->mutex);
    AwaitOrAbort(
        lock, [&] { return play->held || other.Settled(); },
        "the first call neither reached its hold nor returned");
    play->overlapped = !other.returned;
  }
  callingParty = &me;
  Perform(call);
  callingParty = nullptr;
  std::lock_guard lock(play->mutex);
  me.returnedAt = ++play->ticks;
  me.returned = true;
  play->changed.notify_all();
}

void Deliver(void*, const TEventMessage* record, int32_t) {
  const int now = ++play->delivering;
  for (int most = play->mostDelivering; most < now;) {
    if (play->mostDelivering.compare_exchange_weak(most, now)) break;
  }
  {
    std::lock_guard lock(play->mutex);
    play->deliveries.push_back(++play->ticks);
  }
  if (std::string(record->EventType) == "MARK") play->marked = true;
  if (play->armed.exchange(false)) {
    {
      std::lock_guard lock(play->mutex);
      play->insideEntered = true;
      play->changed.notify_all();
    }
    PlayParty(play->inside, play->order.inside, play->order.first == First::Inside);
    std::lock_guard lock(play->mutex);
    play->handlingEndedAt = ++play->ticks;
  }
  --play->delivering;
}

class EntryPointOrdersTest : public testing::TestWithParam<OrderCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(StartSocketLibrary(), 0);
    port = UnpickedPort();
    ASSERT_NE(port, 0);
    dir.Write("udp.ini", "[Setup]\nPort=" + std::to_string(port) + "\nBoundIP=127.0.0.1\n");
    path = dir.File("libtalvex.so");
    std::filesystem::copy_file(SEAMS_LIBRARY, path);
    // A thread made and ended first: a sanitizer's own thread, started with
    // the process's first one, is then counted before as after.
    std::thread([] {}).join();
    threadsBefore = EntriesIn("/proc/self/task");
    descriptorsBefore = EntriesIn("/proc/self/fd");
  }

  void TearDown() override { StopSocketLibrary(); }

  template <typename Function>
  Function Export(const char* name) {
    auto function = reinterpret_cast<Function>(dlsym(library, name));
    EXPECT_NE(function, nullptr) << name;
    return function;
  }

  bool StillLoaded() const {
    void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (again) dlclose(again);
    return again != nullptr;
  }

  // Sends MARK until the host has it; false when nothing arrives.
  bool HostHears() {
    play->marked = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      SendDatagram(port, "MARK,M");
      std::this_thread::sleep_for(5ms);
      if (play->marked) return true;
    }
    return false;
  }

  bool PortIsFree() const {
    SocketHandle probe = InvalidSocket;
    if (CreateUdpSocket(probe) != 0) return false;
    const bool bound = BindUdpSocket(probe, "127.0.0.1", port) == 0;
    CloseUdpSocket(probe);
    return bound;
  }

  TempDir dir;
  std::string path;
  std::int32_t port = 0;
  void* library = nullptr;
  std::size_t threadsBefore = 0;
  std::size_t descriptorsBefore = 0;
};

TEST_P(EntryPointOrdersTest, KeepsTheHeadersWord) {
  Play state;
  play = &state;
  state.order = GetParam();
  state.heldParty = state.order.first == First::Host ? &state.host : &state.inside;
  library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto open = Export<decltype(&::Open)>("Open");
  state.start = Export<decltype(&::Start)>("Start");
  state.stop = Export<decltype(&::Stop)>("Stop");
  state.close = Export<decltype(&::Close)>("Close");
  state.setup = Export<decltype(&::Setup)>("Setup");
  state.closeDialogs = Export<int (*)()>("TalvexSeamCloseDialogs");
  Export<void (*)(void (*)(int, int))>("TalvexSeamSetStepHook")(&OnStep);
  Export<void (*)(void (*)(int))>("TalvexSeamSetModalHook")(&OnModal);
  Export<void (*)(void (*)(const char*))>("TalvexSeamSetErrorBox")(&OnBox);
  ASSERT_FALSE(HasFailure());

  const TalvexHost host{&Deliver, nullptr};
  open(0, &host, 0);
  state.start();
  ASSERT_TRUE(HostHears()) << "the plug-in never listened";

  // Datagrams keep coming all along: a listener that should be silent is
  // given every chance to deliver.
  std::atomic<bool> sending{true};
  std::thread traffic([&] {
    for (int n = 0; sending; ++n) {
      SendDatagram(port, "T," + std::to_string(n));
      std::this_thread::sleep_for(200us);
    }
  });
  // Ends whichever dialog is open once both calls returned or wait.
  std::atomic<bool> refereeing{true};
  std::thread referee([&] {
    std::unique_lock lock(state.mutex);
    while (refereeing) {
      if (state.host.Settled() && state.inside.Settled()) {
        lock.unlock();
        state.closeDialogs();
        lock.lock();
      }
      state.changed.wait_for(lock, 2ms);
    }
  });

  state.armed = true;
  {
    std::unique_lock lock(state.mutex);
    AwaitOrAbort(
        lock, [&] { return state.insideEntered; }, "no event reached the host");
  }
  PlayParty(state.host, state.order.host, state.order.first == First::Host);
  {
    std::unique_lock lock(state.mutex);
    AwaitOrAbort(
        lock, [&] { return state.inside.returned.load(); }, "the handling never returned");
  }
  refereeing = false;
  referee.join();

  const bool stopped = !state.order.LeavesTheHostHearing(state.overlapped);
  if (stopped) {
    EXPECT_TRUE(PortIsFree()) << "a listener still holds the port";
    SendDatagram(port, "MARK,AFTER");  // what delivers it fails below
  } else {
    EXPECT_TRUE(HostHears()) << "the plug-in was left not listening for the host";
  }
  sending = false;
  traffic.join();

  {
    std::lock_guard lock(state.mutex);
    const long stopReturned = std::max(
        state.order.host == Call::Stop || state.order.host == Call::Close ? state.host.returnedAt
                                                                          : 0,
        state.order.inside == Call::Stop || state.order.inside == Call::Close
            ? state.inside.returnedAt
            : 0);
    for (long began : state.deliveries) {
      if (stopped) {
        EXPECT_LT(began, stopReturned) << "a delivery began after Stop or Close returned";
      }
      if (state.dialogTookOverAt != 0) {
        EXPECT_FALSE(began > state.dialogTookOverAt &&
                     (state.dialogEndedAt == 0 || began < state.dialogEndedAt))
            << "a delivery began while the dialog was open";
      }
    }
    // Stop and Close wait for the handling in hand on another thread; only a
    // Close made inside it cannot be waited for by a Close that follows.
    const bool hostWaits = state.order.host == Call::Stop ||
                           (state.order.host == Call::Close && state.order.inside != Call::Close);
    if (hostWaits) {
      EXPECT_GT(state.host.returnedAt, state.handlingEndedAt)
          << "the host's " << NameOf(state.order.host) << " returned while a handling went on";
    }
    EXPECT_EQ(state.boxes, std::vector<std::string>{});
  }
  EXPECT_EQ(state.mostDelivering, 1) << "two deliveries overlapped";

  // Close again from the host's thread: after a Close made inside the
  // handling it waits for that handling's thread, which it could not.
  state.close();
  dlclose(library);
  if (state.order.inside == Call::Close) {
    // The thread whose handling called Close holds the library until its
    // very last instruction, a moment after it has ended its work.
    const auto unloaded = std::chrono::steady_clock::now() + 5s;
    while (StillLoaded() && std::chrono::steady_clock::now() < unloaded)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(StillLoaded()) << "dlclose right after Close left the library loaded";
  // A thread that ran its last instruction of ours (an orphan's jump into
  // dlclose) may still be listed for a moment while the system ends it.
  const auto reaped = std::chrono::steady_clock::now() + 5s;
  while (EntriesIn("/proc/self/task") > threadsBefore && std::chrono::steady_clock::now() < reaped)
    std::this_thread::sleep_for(1ms);
  EXPECT_LE(EntriesIn("/proc/self/task"), threadsBefore) << "threads left behind";
  EXPECT_EQ(EntriesIn("/proc/self/fd"), descriptorsBefore) << "descriptors left behind";
  play = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Pairs, EntryPointOrdersTest, testing::ValuesIn(AllOrders()),
                         [](const auto& info) { return info.param.Name(); });

}  // namespace
