// The plug-in driven as a host drives it, from the thread of a real window,
// over real loopback sockets: delivery by SendMessage, Start, Stop, and
// stops that come while the listener waits for the window.
#include <gtest/gtest.h>

#include <fstream>

#include "Plugin.h"
#include "TestHost.h"

namespace {

using Events = std::vector<std::string>;

class PluginTest : public testing::Test {
 protected:
  void SetUp() override {
    ErrorBoxes::Taken();
    port = FreeLoopbackPort();
    WriteSettings();
    PluginOpen(window.Handle(), iniPath);
  }

  void TearDown() override {
    PluginClose();
    DeleteFileA(iniPath.c_str());
    EXPECT_EQ(ErrorBoxes::Taken(), Events{});
  }

  void WriteSettings() {
    char folder[MAX_PATH + 1];
    GetTempPathA(sizeof folder, folder);
    iniPath = std::string(folder) + "talvex-plugin-test-" + std::to_string(GetCurrentProcessId()) +
              ".ini";
    std::ofstream(iniPath, std::ios::binary)
        << "[Setup]\r\nPort=" << port << "\r\nBoundIP=127.0.0.1\r\n";
  }

  // Starts the plug-in and waits until its socket is bound, so that no
  // datagram sent next can come too early.
  void StartListening() {
    PluginStart();
    ASSERT_TRUE(RecordingWindow::PumpUntil([] {
      return Plugin().Listener && Plugin().Listener->ReceiveBufferBytes();
    })) << "the listener never bound; boxes: "
        << testing::PrintToString(ErrorBoxes::Taken());
  }

  // Pumps until `count` events were recorded; a failure shows them.
  void WaitForEvents(std::size_t count) {
    EXPECT_TRUE(RecordingWindow::PumpUntil([&] { return window.Events().size() >= count; }))
        << "events: " << testing::PrintToString(window.Events());
  }

  // Sends a last event and waits for it: whatever was sent before it has
  // then been delivered or dropped.
  void SendMarkerAndWait() {
    SendDatagram(port, "MARK,END");
    EXPECT_TRUE(RecordingWindow::PumpUntil([&] {
      return !window.Events().empty() && window.Events().back() == "MARK|END|0|";
    })) << "events: "
        << testing::PrintToString(window.Events());
  }

  bool PortIsFree() const {
    SocketHandle s = InvalidSocket;
    if (CreateUdpSocket(s) != 0) return false;
    const bool bound = BindUdpSocket(s, "127.0.0.1", port) == 0;
    CloseUdpSocket(s);
    return bound;
  }

  RecordingWindow window;
  std::int32_t port = 0;
  std::string iniPath;
};

TEST_F(PluginTest, EventReachesTheWindowOnceWithRecordAndParam) {
  StartListening();
  SendDatagram(port, "TEST,EVENT,-7,'Testing',2147483647");
  SendMarkerAndWait();
  EXPECT_EQ(window.Events(), (Events{"TEST|EVENT|-7|s:Testing i:2147483647", "MARK|END|0|"}));
}

TEST_F(PluginTest, EmptyAndOversizeDatagramsAreDroppedQuietly) {
  StartListening();
  SendDatagram(port, "");
  // Would parse as an event if it were cut to 256 bytes rather than dropped.
  SendDatagram(port, "BIG,EVENT,1,'" + std::string(286, 'x') + "'");
  SendDatagram(port, "NEXT,ONE,2");
  SendMarkerAndWait();
  EXPECT_EQ(window.Events(), (Events{"NEXT|ONE|2|", "MARK|END|0|"}));
}

TEST_F(PluginTest, IdleStopReturnsAndFreesThePort) {
  StartListening();
  PluginStop();
  EXPECT_EQ(Plugin().Listener, nullptr);
  EXPECT_FALSE(Plugin().Started);
  EXPECT_TRUE(PortIsFree());
}

TEST_F(PluginTest, StartTwiceLeavesOneListener) {
  StartListening();
  StartListening();  // a second listener on the same port would fail to bind
  SendDatagram(port, "ONLY,ONCE");
  SendMarkerAndWait();
  EXPECT_EQ(window.Events(), (Events{"ONLY|ONCE|0|", "MARK|END|0|"}));
}

TEST_F(PluginTest, StopInsideTheWindowProcedureKeepsTheEventInHand) {
  StartListening();
  window.OnEvent = [this] {
    window.OnEvent = nullptr;
    PluginStop();  // the listener is waiting for this very procedure
  };
  SendDatagram(port, "STOP,HERE,1,'kept'");
  WaitForEvents(1);
  EXPECT_EQ(window.Events(), Events{"STOP|HERE|1|s:kept"});
  EXPECT_EQ(Plugin().Listener, nullptr);
  EXPECT_TRUE(PortIsFree());

  StartListening();
  SendMarkerAndWait();
  EXPECT_EQ(window.Events(), (Events{"STOP|HERE|1|s:kept", "MARK|END|0|"}));
}

TEST_F(PluginTest, StartInsideTheWindowProcedureReplacesTheListener) {
  StartListening();
  window.OnEvent = [this] {
    window.OnEvent = nullptr;
    PluginStart();
  };
  SendDatagram(port, "RESTART,NOW");
  WaitForEvents(1);
  ASSERT_TRUE(RecordingWindow::PumpUntil(
      [] { return Plugin().Listener && Plugin().Listener->ReceiveBufferBytes(); }));
  SendMarkerAndWait();
  EXPECT_EQ(window.Events(), (Events{"RESTART|NOW|0|", "MARK|END|0|"}));
}

// The listener waits in SendMessage while this thread handles no messages;
// Stop must handle the sent one while it waits, or both wait for ever.
TEST_F(PluginTest, StopWhileTheListenerWaitsForTheWindow) {
  StartListening();
  SendDatagram(port, "BLOCKED,SEND,3");
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (!(HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE)) {
    ASSERT_LT(GetTickCount64(), deadline) << "the listener never sent the event";
    Sleep(10);
  }
  EXPECT_TRUE(window.Events().empty());
  PluginStop();
  EXPECT_EQ(window.Events(), Events{"BLOCKED|SEND|3|"});
  EXPECT_TRUE(PortIsFree());
}

}  // namespace
