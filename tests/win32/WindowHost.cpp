// WindowHost.cpp - the entry points' suite with a host that takes events as
// messages sent to its window, plus what only a window's thread can do.
#include "EntryPoints_test.h"
#include "Plugin.h"
#include "TestHost.h"

namespace {

class WindowHost : public HostDriver {
 public:
  WindowHost() {
    window_.OnEvent = [this](const std::string& event) {
      if (OnEvent) OnEvent(event);
    };
  }

  TalvexHostHandle Handle() override { return window_.Handle(); }
  bool WaitUntil(const std::function<bool()>& done) override {
    return RecordingWindow::PumpUntil(done);
  }
  std::vector<std::string> Events() override { return window_.Events(); }
  // Handle counts move with the system's own threads (Wine's among them).
  std::optional<std::size_t> OpenHandles() override { return std::nullopt; }

 private:
  RecordingWindow window_;
};

std::unique_ptr<HostDriver> MakeWindowHost() { return std::make_unique<WindowHost>(); }

INSTANTIATE_TEST_SUITE_P(Window, EntryPointsTest, testing::Values(&MakeWindowHost),
                         [](const auto&) { return std::string("Window"); });

using WindowEntryPointsTest = EntryPointsTest;

// The listener waits in SendMessage while this thread handles no messages;
// Stop must handle the sent one while it waits, or both wait for ever.
TEST_P(WindowEntryPointsTest, StopWhileTheListenerWaitsForTheWindow) {
  StartListening();
  SendDatagram(port, "BLOCKED,SEND,3");
  // Returns once a message is sent to this thread; handles none of them.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 30000, QS_SENDMESSAGE), WAIT_OBJECT_0)
      << "the listener never sent the event";
  EXPECT_EQ(host->Events(), Events{});
  PluginStop();
  EXPECT_EQ(host->Events(), Events{"BLOCKED|SEND|3|"});
  EXPECT_TRUE(PortIsFree(port));
}

INSTANTIATE_TEST_SUITE_P(Window, WindowEntryPointsTest, testing::Values(&MakeWindowHost),
                         [](const auto&) { return std::string("Window"); });

}  // namespace
