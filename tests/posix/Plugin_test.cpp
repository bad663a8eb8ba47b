// The entry points on the plug-in's state, with a host's delivery interface.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "KestroPlugins.h"
#include "LoopbackFixture.h"
#include "Plugin.h"
#include "TempDir.h"

namespace {

class PluginTest : public LoopbackFixture {
 protected:
  void SetUp() override {
    LoopbackFixture::SetUp();
    WriteSettings("[Setup]\nPort=" + std::to_string(port) + "\n");
    EXPECT_STREQ(PluginOpen(&host, dir.File("udp.ini")), "Talvex reciever.");
  }

  void TearDown() override {
    PluginStop();
    PluginClose();
    onDeliver = nullptr;
    LoopbackFixture::TearDown();
  }

  void WriteSettings(const std::string& text) { dir.Write("udp.ini", text); }

  // What the host reads of each record, as text.
  static void Deliver(void*, const TEventMessage* record, int32_t param) {
    if (onDeliver) onDeliver(*record);
    RecordEvent(record->EventType, record->EventID, param, record->Ext);
  }

  void AwaitStarted() {
    ClearRecords();
    for (int attempt = 0; attempt < 200; ++attempt) {
      Send("READY,R");
      std::unique_lock lock(mutex);
      if (changed.wait_for(lock, std::chrono::milliseconds(50), [] { return !events.empty(); }))
        break;
    }
    Send("SYNC,S");
    for (std::size_t seen = 0; seen < 1000; ++seen) {
      const auto arrived = WaitForEvents(seen + 1);
      if (arrived.size() <= seen || arrived[seen] == "SYNC|S|0|") break;
    }
    ClearRecords();
  }

  static bool PortIsFree(std::int32_t port) {
    SocketHandle probe = InvalidSocket;
    EXPECT_EQ(CreateUdpSocket(probe), 0);
    const bool free = BindUdpSocket(probe, "127.0.0.1", port) == 0;
    CloseUdpSocket(probe);
    return free;
  }

  TempDir dir;
  TalvexHost host{&Deliver, nullptr};
  static inline void (*onDeliver)(const TEventMessage&) = nullptr;
};

TEST_F(PluginTest, StartDeliversRecordsWithTheirStrings) {
  PluginStart();
  AwaitStarted();
  Send("TEST,EVENT,1,'Testing','Extended','Parameters',2147483647");
  EXPECT_EQ(
      WaitForEvents(1),
      (std::vector<std::string>{"TEST|EVENT|1|s:Testing s:Extended s:Parameters i:2147483647"}));
  EXPECT_TRUE(Plugin().Started);
}

TEST_F(PluginTest, StartTwiceLeavesOneListener) {
  PluginStart();
  PluginStart();
  AwaitStarted();
  Send("ONCE,O");
  Send("END,E");
  EXPECT_EQ(WaitForEvents(2), (std::vector<std::string>{"ONCE|O|0|", "END|E|0|"}));
  EXPECT_TRUE(ErrorBoxes().empty()) << "the second listener found the port taken";
}

TEST_F(PluginTest, StopEndsDeliveryAndFreesThePort) {
  PluginStart();
  AwaitStarted();
  PluginStop();
  EXPECT_FALSE(Plugin().Started);
  EXPECT_EQ(Plugin().Listener, nullptr);
  EXPECT_TRUE(PortIsFree(port));
}

TEST_F(PluginTest, StopWithoutListenerOnlyClearsStarted) {
  // Started with no listener, as after the dialog's failed probe.
  PluginStart();
  ReplaceListener(nullptr);
  ASSERT_TRUE(Plugin().Started);
  PluginStop();
  EXPECT_FALSE(Plugin().Started);
}

TEST_F(PluginTest, StartReplacesAListenerItDidNotStart) {
  // A listener held by the reference while Started is false, as the setup
  // dialog's is: Start must stop it, not leak it with the port bound.
  auto* foreign = new TUdpListener();
  foreign->Port = port;
  foreign->BoundIP = "127.0.0.1";
  foreign->Resume();
  ReplaceListener(foreign);
  PluginStart();
  AwaitStarted();
  EXPECT_TRUE(ErrorBoxes().empty());
}

TEST_F(PluginTest, CloseStopsARunningListener) {
  PluginStart();
  AwaitStarted();
  PluginClose();
  EXPECT_EQ(Plugin().Listener, nullptr);
  EXPECT_TRUE(PortIsFree(port));
}

TEST_F(PluginTest, SettingsChooseTheAddress) {
  WriteSettings("[setup]\n port = 0x" + [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(port));
    return std::string(hex);
  }() + "\nBoundIP=127.0.0.1\n");
  PluginStart();
  AwaitStarted();
  Send("HEX,PORT");
  EXPECT_EQ(WaitForEvents(1), (std::vector<std::string>{"HEX|PORT|0|"}));
}

TEST_F(PluginTest, UnbindableAddressIsReportedByTheListener) {
  WriteSettings("[Setup]\nPort=" + std::to_string(port) + "\nBoundIP=not-an-address\n");
  PluginStart();
  EXPECT_EQ(WaitForErrorBoxes(1),
            (std::vector<std::string>{"Winsock Error: Cannot assign requested address."}));
  EXPECT_TRUE(Plugin().Started);
}

TEST_F(PluginTest, EventWithoutHostIsLostQuietly) {
  PluginOpen(nullptr, dir.File("udp.ini"));
  TExtParams ext{};
  RaiseHostEvent("A", "B", 1, ext);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(events.empty());
}

// A host that stops, then restarts, the plug-in from inside its handling of
// an event: neither deadlocks, the event in hand arrives whole, and the new
// listener gets the port.
TEST_F(PluginTest, StopAndStartFromInsideDelivery) {
  onDeliver = [](const TEventMessage& record) {
    if (std::strcmp(record.EventType, "RESTART") == 0) {
      PluginStop();
      PluginStart();
    }
  };
  PluginStart();
  AwaitStarted();
  Send("RESTART,R,3,'kept'");
  EXPECT_EQ(WaitForEvents(1), (std::vector<std::string>{"RESTART|R|3|s:kept"}));
  onDeliver = nullptr;
  AwaitStarted();
  Send("AFTER,A");
  EXPECT_EQ(WaitForEvents(1), (std::vector<std::string>{"AFTER|A|0|"}));
  EXPECT_TRUE(ErrorBoxes().empty());
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (readdir(fds)) ++count;
  closedir(fds);
  return count;
}

TEST_F(PluginTest, ManyStartStopCyclesWithTrafficLeakNoDescriptors) {
  PluginStart();
  AwaitStarted();
  PluginStop();
  const std::size_t before = OpenDescriptors();
  std::atomic<bool> sending{true};
  std::thread traffic([&] {
    while (sending) Send("T,I,1,'x'");
  });
  for (int cycle = 0; cycle < 200; ++cycle) {
    PluginStart();
    if (cycle % 2) std::this_thread::yield();
    PluginStop();
  }
  sending = false;
  traffic.join();
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(ErrorBoxes().empty());
}

}  // namespace
