// EntryPoints_test.cpp - what Open, Start, Stop and Close do for a host,
// whichever way the host takes its events: one body for every platform.
#include "EntryPoints_test.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ErrorBoxRecorder.h"
#include "Loopback.h"
#include "Plugin.h"
#include "udp.h"

namespace {

constexpr char BadAddressBox[] = "Winsock Error: Cannot assign requested address.";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The port the plug-in's listener got (udp.ini may say 0: any free one); 0
// while none is ready.
std::int32_t ListeningPort() { return CurrentListener().ListeningPort; }

std::string Hex(std::int32_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(number));
  return text;
}

}  // namespace

void EntryPointsTest::SetUp() {
  // The test's own sockets need the library whatever the plug-in does.
  ASSERT_EQ(StartSocketLibrary(), 0);
  ErrorBoxRecorder::Install();
  host = GetParam()();
  WriteSettings("Port=0\nBoundIP=127.0.0.1\n");
  EXPECT_STREQ(PluginOpen(host->Handle(), dir.File("udp.ini")), "Talvex reciever.");
}

void EntryPointsTest::TearDown() {
  PluginClose();
  EXPECT_EQ(ErrorBoxRecorder::Taken(), Events{});
  StopSocketLibrary();
}

void EntryPointsTest::WriteSettings(const std::string& setup) {
  dir.Write("udp.ini", "[Setup]\n" + setup);
}

std::int32_t EntryPointsTest::StartListening() {
  PluginStart();
  EXPECT_TRUE(host->WaitUntil([] { return ListeningPort() != 0; }))
      << "the listener never bound; boxes: " << testing::PrintToString(ErrorBoxRecorder::Shown());
  port = ListeningPort();
  return port;
}

void EntryPointsTest::WaitForEvents(std::size_t count) {
  EXPECT_TRUE(host->WaitUntil([&] { return host->Events().size() >= count; }))
      << "events: " << testing::PrintToString(host->Events());
}

void EntryPointsTest::SendMarkerAndWait() {
  SendDatagram(port, "MARK,END");
  EXPECT_TRUE(host->WaitUntil([&] {
    const Events events = host->Events();
    return !events.empty() && events.back() == "MARK|END|0|";
  })) << "events: "
      << testing::PrintToString(host->Events());
}

bool EntryPointsTest::PortIsFree(std::int32_t port) {
  SocketHandle probe = InvalidSocket;
  if (CreateUdpSocket(probe) != 0) return false;
  const bool bound = BindUdpSocket(probe, "127.0.0.1", port) == 0;
  CloseUdpSocket(probe);
  return bound;
}

TEST_P(EntryPointsTest, EventReachesTheHostOnceWithRecordAndParam) {
  StartListening();
  SendDatagram(port, "TEST,EVENT,-7,'Testing','Extended','Parameters',2147483647");
  SendMarkerAndWait();
  EXPECT_EQ(host->Events(), (Events{"TEST|EVENT|-7|s:Testing s:Extended s:Parameters i:2147483647",
                                    "MARK|END|0|"}));
}

TEST_P(EntryPointsTest, EmptyAndOversizeDatagramsAreDroppedQuietly) {
  StartListening();
  SendDatagram(port, "");
  // Would parse as an event if it were cut to 256 bytes rather than dropped.
  SendDatagram(port, "BIG,EVENT,1,'" + std::string(286, 'x') + "'");
  SendDatagram(port, "NEXT,ONE,2");
  SendMarkerAndWait();
  EXPECT_EQ(host->Events(), (Events{"NEXT|ONE|2|", "MARK|END|0|"}));
}

TEST_P(EntryPointsTest, StartTwiceLeavesOneListener) {
  const std::int32_t first = StartListening();
  StartListening();
  if (port != first) {
    EXPECT_TRUE(PortIsFree(first)) << "the first listener still holds its port";
  }
  SendDatagram(port, "ONLY,ONCE");
  SendMarkerAndWait();
  EXPECT_EQ(host->Events(), (Events{"ONLY|ONCE|0|", "MARK|END|0|"}));
}

// Each Start reads udp.ini again: a running listener is replaced by one on
// the port and address the file names now, and the old port is free.
TEST_P(EntryPointsTest, StartListensWhereTheSettingsNameNow) {
  const std::int32_t first = UnpickedPort();
  WriteSettings("Port=" + std::to_string(first) + "\nBoundIP=127.0.0.1\n");
  EXPECT_EQ(StartListening(), first);
  std::int32_t second = UnpickedPort();
  while (second == first) second = UnpickedPort();
  WriteSettings("Port=" + std::to_string(second) + "\nBoundIP=127.0.0.2\n");
  PluginStart();
  EXPECT_TRUE(host->WaitUntil([&] { return ListeningPort() == second; }))
      << "listening on " << ListeningPort() << ", not " << second;
  SendDatagramTo("127.0.0.2", second, "READ,AGAIN");
  EXPECT_TRUE(host->WaitUntil([&] { return !host->Events().empty(); }));
  EXPECT_EQ(host->Events(), Events{"READ|AGAIN|0|"});
  EXPECT_TRUE(PortIsFree(first));
}

// AllowedSenders on every platform: a list without this machine's address
// lets nothing through, one with it lets the marker in. (Under Wine a socket
// bound to 127.0.0.2 still sends from 127.0.0.1, so the refused sender is
// told apart by the list, not by the sender's address.)
TEST_P(EntryPointsTest, OnlyAllowedSendersReachTheHost) {
  WriteSettings("Port=0\nBoundIP=127.0.0.1\nAllowedSenders=192.0.2.1\n");
  StartListening();
  SendDatagram(port, "NOT,HEARD");
  // Time to handle it, were it heard; the host's thread works meanwhile.
  const auto handled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  host->WaitUntil([&] { return std::chrono::steady_clock::now() > handled; });
  EXPECT_EQ(host->Events(), Events{});
  PluginStop();
  ErrorBoxRecorder::Taken();  // the line that tells of the refusal, off Windows
  WriteSettings("Port=0\nBoundIP=127.0.0.1\nAllowedSenders=127.0.0.1\n");
  StartListening();
  SendMarkerAndWait();
  EXPECT_EQ(host->Events(), Events{"MARK|END|0|"});
}

TEST_P(EntryPointsTest, IdleStopFreesThePort) {
  StartListening();
  PluginStop();
  EXPECT_FALSE(CurrentListener().Exists);
  EXPECT_FALSE(CurrentListener().Started);
  EXPECT_TRUE(PortIsFree(port));
}

TEST_P(EntryPointsTest, StopWithoutAListenerOnlyClearsStarted) {
  // Started with no listener, as when udp.ini lets nobody in.
  WriteSettings("Port=0\nBoundIP=127.0.0.1\nAllowedSenders=nobody\n");
  PluginStart();
  EXPECT_EQ(ErrorBoxRecorder::Taken().size(), 1u);
  ASSERT_TRUE(CurrentListener().Started);
  ASSERT_FALSE(CurrentListener().Exists);
  PluginStop();
  EXPECT_FALSE(CurrentListener().Started);
}

TEST_P(EntryPointsTest, StopWithoutAListenerIsHarmless) {
  PluginStop();
  PluginStop();
  StartListening();
  SendMarkerAndWait();
  EXPECT_EQ(host->Events(), Events{"MARK|END|0|"});
}

TEST_P(EntryPointsTest, CloseStopsARunningListener) {
  StartListening();
  PluginClose();
  EXPECT_FALSE(CurrentListener().Exists);
  EXPECT_TRUE(PortIsFree(port));
  PluginOpen(host->Handle(), dir.File("udp.ini"));  // for TearDown's Close
}

// Port in hexadecimal, section and key in another case, blanks around them:
// the listener binds exactly the address and port udp.ini names, here the
// second loopback address.
TEST_P(EntryPointsTest, SettingsChooseTheAddress) {
  const std::int32_t named = UnpickedPort();
  dir.Write("udp.ini", "[setup]\n port = " + Hex(named) + "\nBoundIP=127.0.0.2\n");
  EXPECT_EQ(StartListening(), named);
  SendDatagramTo("127.0.0.2", named, "HEX,PORT");
  EXPECT_TRUE(host->WaitUntil([&] { return !host->Events().empty(); }));
  EXPECT_EQ(host->Events(), Events{"HEX|PORT|0|"});
}

TEST_P(EntryPointsTest, UnbindableAddressIsReportedByTheListener) {
  WriteSettings("Port=0\nBoundIP=not-an-address\n");
  PluginStart();
  EXPECT_EQ(ErrorBoxRecorder::WaitFor(1), Events{BadAddressBox});
  EXPECT_EQ(ErrorBoxRecorder::Taken(), Events{BadAddressBox});
  EXPECT_EQ(ListeningPort(), 0);
  EXPECT_TRUE(CurrentListener().Started);
}

// A host that passed no window or interface to Open gets nothing, and the
// listener neither crashes nor reports anything.
TEST_P(EntryPointsTest, EventsForAHostWithoutHandleAreLostQuietly) {
  PluginClose();
  PluginOpen(nullptr, dir.File("udp.ini"));
  StartListening();
  SendDatagram(port, "LOST,L");
  // Time to handle it: a Close at once would discard it unhandled, and the
  // case would pass whatever a delivery without a host did.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PluginClose();
  PluginOpen(host->Handle(), dir.File("udp.ini"));
  StartListening();
  SendMarkerAndWait();
  EXPECT_EQ(host->Events(), Events{"MARK|END|0|"});
}

// The host stops the plug-in from inside its handling of an event (on
// Windows the listener is then waiting for this very window procedure): no
// deadlock, the event in hand stays whole, and the port is free at once.
TEST_P(EntryPointsTest, StopInsideTheDeliveryKeepsTheEventInHand) {
  host->OnEvent = [](const std::string& event) {
    if (StartsWith(event, "STOP|")) PluginStop();
  };
  const std::int32_t first = StartListening();
  SendDatagram(port, "STOP,HERE,1,'kept'");
  WaitForEvents(1);
  EXPECT_EQ(host->Events(), Events{"STOP|HERE|1|s:kept"});
  EXPECT_FALSE(CurrentListener().Exists);
  EXPECT_TRUE(PortIsFree(first));

  StartListening();
  SendMarkerAndWait();
  EXPECT_EQ(host->Events(), (Events{"STOP|HERE|1|s:kept", "MARK|END|0|"}));
}

TEST_P(EntryPointsTest, StartInsideTheDeliveryReplacesTheListener) {
  host->OnEvent = [](const std::string& event) {
    if (StartsWith(event, "RESTART|")) PluginStart();
  };
  StartListening();
  SendDatagram(port, "RESTART,NOW");
  WaitForEvents(1);
  EXPECT_TRUE(host->WaitUntil([] { return ListeningPort() != 0; }));
  port = ListeningPort();
  SendMarkerAndWait();
  EXPECT_EQ(host->Events(), (Events{"RESTART|NOW|0|", "MARK|END|0|"}));
}

// Stop then Start inside the delivery, on a port udp.ini names: the
// listener in hand must let the port go before the new one binds it.
TEST_P(EntryPointsTest, StopAndStartInsideTheDeliveryKeepThePort) {
  WriteSettings("Port=" + std::to_string(UnpickedPort()) + "\nBoundIP=127.0.0.1\n");
  host->OnEvent = [](const std::string& event) {
    if (!StartsWith(event, "RESTART|")) return;
    PluginStop();
    PluginStart();
  };
  StartListening();
  SendDatagram(port, "RESTART,R,3,'kept'");
  WaitForEvents(1);
  EXPECT_TRUE(host->WaitUntil([] { return ListeningPort() != 0; }));
  EXPECT_EQ(ListeningPort(), port);
  SendDatagram(port, "AFTER,A");
  WaitForEvents(2);
  EXPECT_EQ(host->Events(), (Events{"RESTART|R|3|s:kept", "AFTER|A|0|"}));
}

// Listeners stopped at every stage (binding, waiting, delivering) while
// datagrams keep coming: none is left behind holding a socket or a thread.
TEST_P(EntryPointsTest, ManyStartStopCyclesWithTrafficLeaveNothingBehind) {
  const std::int32_t named = UnpickedPort();
  WriteSettings("Port=" + std::to_string(named) + "\nBoundIP=127.0.0.1\n");
  StartListening();
  PluginStop();
  const auto before = host->OpenHandles();
  std::atomic<bool> sending{true};
  std::thread traffic([&] {
    while (sending) SendDatagram(named, "T,I,1,'x'");
  });
  for (int cycle = 0; cycle < 200; ++cycle) {
    PluginStart();
    if (cycle % 2) std::this_thread::yield();
    PluginStop();
  }
  sending = false;
  traffic.join();
  EXPECT_EQ(host->OpenHandles(), before);
  EXPECT_EQ(StartListening(), named) << "the port is still taken";
}

// A host that starts the plug-in again from inside the handling of each event
// (a "reload"), for hours: the threads of the listeners it replaced are let
// go as they end, not kept until Close.
TEST_P(EntryPointsTest, StartInsideEveryDeliveryKeepsTheStoppedThreadsFew) {
  WriteSettings("Port=" + std::to_string(UnpickedPort()) + "\nBoundIP=127.0.0.1\n");
  host->OnEvent = [](const std::string& event) {
    if (StartsWith(event, "RELOAD|")) PluginStart();
  };
  StartListening();
  const auto handlesBefore = host->OpenHandles();
  for (std::size_t cycle = 1; cycle <= 100; ++cycle) {
    SendDatagram(port, "RELOAD," + std::to_string(cycle));
    WaitForEvents(cycle);
    ASSERT_TRUE(host->WaitUntil([] { return ListeningPort() != 0; })) << "cycle " << cycle;
  }
  // The one listening, the one replaced last, and the one before it if it
  // was still ending.
  EXPECT_LE(ListenersKept(), 3u);
  // The one replaced last closes its socket as it ends, just after.
  EXPECT_TRUE(host->WaitUntil([&] { return host->OpenHandles() == handlesBefore; }))
      << "descriptors: " << testing::PrintToString(host->OpenHandles()) << ", before "
      << testing::PrintToString(handlesBefore);
}

// The handling of RELOAD starts the plug-in again, then goes on working while
// more datagrams reach the new listener: the host still handles one event at
// a time, so those wait until RELOAD's handling returned, then come in order.
TEST_P(EntryPointsTest, StartInsideTheDeliveryDeliversNothingUntilTheHandlingReturned) {
  WriteSettings("Port=" + std::to_string(UnpickedPort()) + "\nBoundIP=127.0.0.1\n");
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  host->OnEvent = [&](const std::string& event) {
    const int now = ++inside;
    for (int most = mostInside; most < now && !mostInside.compare_exchange_weak(most, now);) {
    }
    if (StartsWith(event, "RELOAD|")) {
      PluginStart();
      EXPECT_TRUE(host->WaitUntil([] { return ListeningPort() != 0; }));
      for (int i = 0; i < 5; ++i) SendDatagram(port, "AFTER," + std::to_string(i));
      // Working on: a delivery that overlapped this one would show meanwhile.
      const auto workedEnough = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      host->WaitUntil(
          [&] { return mostInside > 1 || std::chrono::steady_clock::now() > workedEnough; });
    }
    --inside;
  };
  StartListening();
  SendDatagram(port, "RELOAD,R");
  WaitForEvents(6);
  EXPECT_EQ(mostInside, 1) << "two deliveries overlapped";
  EXPECT_EQ(host->Events(), (Events{"RELOAD|R|0|", "AFTER|0|0|", "AFTER|1|0|", "AFTER|2|0|",
                                    "AFTER|3|0|", "AFTER|4|0|"}));
}

// After a Start inside the handling the new listener waits for that very
// handling; whatever the handling calls next must not wait for the new
// listener in turn. Each order is a case of its own, so that a hang in one
// leaves the others to run.
void EntryPointsTest::CallInsideTheHandling(const std::vector<void (*)()>& calls) {
  host->OnEvent = [&calls](const std::string& event) {
    if (!StartsWith(event, "IN|")) return;
    for (void (*call)() : calls) call();
  };
  StartListening();
  SendDatagram(port, "IN,HANDLING");
  WaitForEvents(1);
  PluginStop();
  host->OnEvent = nullptr;
  // Closed or not, the plug-in opens and listens again.
  PluginClose();
  PluginOpen(host->Handle(), dir.File("udp.ini"));
  StartListening();
  SendMarkerAndWait();
  EXPECT_EQ(host->Events(), (Events{"IN|HANDLING|0|", "MARK|END|0|"}));
}

TEST_P(EntryPointsTest, StartThenStopInsideTheDelivery) {
  CallInsideTheHandling({&PluginStart, &PluginStop});
}

TEST_P(EntryPointsTest, StartTwiceInsideTheDelivery) {
  CallInsideTheHandling({&PluginStart, &PluginStart});
}

TEST_P(EntryPointsTest, StartStopStartInsideTheDelivery) {
  CallInsideTheHandling({&PluginStart, &PluginStop, &PluginStart});
}

TEST_P(EntryPointsTest, StartThenCloseInsideTheDelivery) {
  CallInsideTheHandling({&PluginStart, &PluginClose});
}

namespace {

// What the test below shares with the hook Start runs.
struct PausedStart {
  static inline HostDriver* host = nullptr;
  static inline std::int32_t port = 0;
  static inline std::atomic<bool> stopReturned{false};

  // Holds the host's thread inside Start, right after the new listener may
  // run, until the first event's handling has stopped the plug-in.
  static void Hook(EntryCall call, EntryStep step) {
    if (call != EntryCall::Start || step != EntryStep::Published) return;
    host->WaitUntil([] {
      if (!stopReturned) SendDatagram(port, "FIRST,F");
      return stopReturned.load();
    });
  }
};

}  // namespace

// The first event's handling stops the plug-in while Start has not returned
// yet: Start then touches nothing of the listener that Stop freed, reports no
// failure, and leaves the plug-in stopped, as the later call asked.
TEST_P(EntryPointsTest, StopInsideTheFirstEventWhileStartIsStillRunning) {
  const std::int32_t named = UnpickedPort();
  WriteSettings("Port=" + std::to_string(named) + "\nBoundIP=127.0.0.1\n");
  PausedStart::host = host.get();
  PausedStart::port = named;
  PausedStart::stopReturned = false;
  host->OnEvent = [](const std::string& event) {
    if (!StartsWith(event, "FIRST|")) return;
    PluginStop();
    PausedStart::stopReturned = true;
  };
  SetEntryStepHook(&PausedStart::Hook);
  PluginStart();
  SetEntryStepHook(nullptr);
  EXPECT_TRUE(PausedStart::stopReturned);
  const ListenerSnapshot after = CurrentListener();
  EXPECT_FALSE(after.Started);
  EXPECT_FALSE(after.Exists);
  // A host records the event once its handling returns, which may be after
  // the flag released this thread.
  WaitForEvents(1);
  EXPECT_EQ(host->Events(), Events{"FIRST|F|0|"});
  EXPECT_TRUE(host->WaitUntil([&] { return PortIsFree(named); }));
}

// A system out of threads: Start says so, the plug-in stays started without
// a listener, and the next Start, once threads can be made again, listens.
TEST_P(EntryPointsTest, StartWithoutAThreadIsToldAndTheNextStartListens) {
  ListenerThread::RefuseNewThreads(true);
  PluginStart();
  ListenerThread::RefuseNewThreads(false);
  EXPECT_EQ(ErrorBoxRecorder::Taken(), Events{"Unable to start the listener thread."});
  EXPECT_TRUE(CurrentListener().Started);
  StartListening();
  SendMarkerAndWait();
}

// A list of senders that cannot be read must not let everyone in: Start
// shows why, and nothing listens.
TEST_P(EntryPointsTest, AnUnreadableAllowedSendersListLetsNobodyIn) {
  WriteSettings("Port=0\nBoundIP=127.0.0.1\nAllowedSenders=127.0.0.1, 192.168.1.0/33\n");
  PluginStart();
  EXPECT_EQ(ErrorBoxRecorder::Taken(),
            Events{"AllowedSenders: \"192.168.1.0/33\" is not an IPv4 address or network"});
  EXPECT_TRUE(CurrentListener().Started);
  EXPECT_FALSE(CurrentListener().Exists);
}
