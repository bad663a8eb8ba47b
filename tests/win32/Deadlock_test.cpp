// Entry points called on the host's thread where the listener may be waiting
// for that very thread: none may deadlock, and no event may arrive after a
// Stop that could wait for the listener's end.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "Plugin.h"
#include "TestHost.h"

namespace {

using Events = std::vector<std::string>;

// A second window on the test's thread, whose WM_APP another thread sends.
class SentMessageWindow {
 public:
  SentMessageWindow() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &Procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TalvexSentMessageWindow";
    RegisterClassA(&windowClass);  // fails harmlessly once it exists
    window_ = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, windowClass.hInstance, nullptr);
    EXPECT_NE(window_, nullptr);
  }
  ~SentMessageWindow() { DestroyWindow(window_); }
  SentMessageWindow(const SentMessageWindow&) = delete;
  SentMessageWindow& operator=(const SentMessageWindow&) = delete;

  HWND Handle() const { return window_; }

  /// Runs while this thread handles WM_APP sent by another thread.
  static inline std::function<void()> OnSent;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_APP) return DefWindowProcA(window, message, wParam, lParam);
    if (OnSent) OnSent();
    return 0;
  }

  HWND window_ = nullptr;
};

class DeadlockTest : public testing::Test {
 protected:
  void SetUp() override {
    ErrorBoxRecorder::Taken();
    port = UnpickedPort();
    char folder[MAX_PATH + 1];
    GetTempPathA(sizeof folder, folder);
    iniPath = std::string(folder) + "talvex-deadlock-test-" +
              std::to_string(GetCurrentProcessId()) + ".ini";
    std::ofstream(iniPath, std::ios::binary)
        << "[Setup]\r\nPort=" << port << "\r\nBoundIP=127.0.0.1\r\n";
    PluginOpen(window.Handle(), iniPath);
  }

  void TearDown() override {
    SentMessageWindow::OnSent = nullptr;
    // Closed once, as a host does; a thread Close could not wait for is
    // waited for before the next test.
    if (open) PluginClose();
    TUdpListener::WaitForAllEnded();
    DeleteFileA(iniPath.c_str());
    EXPECT_EQ(ErrorBoxRecorder::Taken(), Events{});
  }

  void StartListening() {
    PluginStart();
    ASSERT_TRUE(RecordingWindow::PumpUntil([] {
      return CurrentListener().ReceiveBufferBytes != 0;
    })) << "the listener never bound";
  }

  // Waits, handling nothing, until the listener is blocked sending to us.
  static bool ListenerIsSendingToUs() {
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (!(HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE)) {
      if (GetTickCount64() > deadline) return false;
      Sleep(10);
    }
    return true;
  }

  RecordingWindow window;
  std::int32_t port = 0;
  std::string iniPath;
  bool open = true;
};

// The host closes the plug-in while it handles an event: Close cannot wait
// for the listener that waits for this very handling, and must not try.
TEST_F(DeadlockTest, CloseFromInsideTheEvent) {
  StartListening();
  window.OnEvent = [this](const std::string&) {
    if (!std::exchange(open, false)) return;  // the first event only
    PluginStop();
    PluginClose();
  };
  SendDatagram(port, "CLOSE,HERE,1");
  EXPECT_TRUE(RecordingWindow::PumpUntil([&] { return !window.Events().empty(); }));
  EXPECT_EQ(window.Events(), Events{"CLOSE|HERE|1|"});
  EXPECT_FALSE(CurrentListener().Exists);
}

// The host stops the plug-in while it handles a message another thread sent
// it, with the listener blocked sending an event to it meanwhile: Stop waits,
// delivering that event on the way, and Close after it returns at once.
TEST_F(DeadlockTest, StopWhileHandlingAnotherThreadsMessageThenClose) {
  StartListening();
  SentMessageWindow other;
  Events seenWhenStopped;
  bool handled = false;
  SentMessageWindow::OnSent = [&] {
    ASSERT_TRUE(InSendMessage());
    SendDatagram(port, "BLOCKED,SEND,3");
    ASSERT_TRUE(ListenerIsSendingToUs()) << "the listener never sent the event";
    PluginStop();
    seenWhenStopped = window.Events();
    PluginClose();
    open = false;
    handled = true;
  };
  std::thread sender([&] { SendMessageA(other.Handle(), WM_APP, 0, 0); });
  EXPECT_TRUE(RecordingWindow::PumpUntil([&] { return handled; }));
  sender.join();
  RecordingWindow::PumpWaiting();
  EXPECT_EQ(seenWhenStopped, Events{"BLOCKED|SEND|3|"}) << "Stop returned before the event";
  EXPECT_EQ(window.Events(), Events{"BLOCKED|SEND|3|"}) << "an event came after Stop";
}

// The host's own Start or Stop made while the listener is blocked sending it
// an event; the handling of that event (delivered inside Stop's wait, or
// once Start returned) calls Start or Stop itself. Every call is legal: no
// box ("Address already in use." for the plug-in's own port), no hang, and
// listening ends as the later call says.
enum class HostCall { Start, Stop };

struct NestedCase {
  const char* name;
  HostCall outer;      // the host's call, with the event waiting for it
  HostCall inHandler;  // the call inside that event's handling
  bool listensAfter;   // whether events reach the host afterwards
};

class NestedInHostCallTest : public DeadlockTest, public testing::WithParamInterface<NestedCase> {};

void Call(HostCall call) {
  if (call == HostCall::Start) return PluginStart();
  PluginStop();
}

TEST_P(NestedInHostCallTest, NoBoxNoHangAndTheLaterCallDecides) {
  const NestedCase& row = GetParam();
  StartListening();
  bool handled = false;
  // Only the first event's handling calls; the closure stays alive meanwhile.
  window.OnEvent = [&](const std::string&) {
    if (std::exchange(handled, true)) return;
    Call(row.inHandler);
  };
  SendDatagram(port, "HELD,BY,1");
  ASSERT_TRUE(ListenerIsSendingToUs()) << "the listener never sent the event";
  Call(row.outer);
  ASSERT_TRUE(RecordingWindow::PumpUntil([&] { return handled; })) << "the event never came";
  EXPECT_EQ(window.Events(), Events{"HELD|BY|1|"});
  EXPECT_EQ(ErrorBoxRecorder::Taken(), Events{});
  if (row.listensAfter) {
    // The latest listener binds on its own thread: send until it hears.
    EXPECT_TRUE(RecordingWindow::PumpUntil([&] {
      if (window.Events().size() > 1) return true;
      SendDatagram(port, "AFTER,BOTH,2");
      Sleep(10);
      return false;
    })) << "nothing listens after both calls";
  } else {
    SendDatagram(port, "AFTER,BOTH,2");
    Sleep(300);
    RecordingWindow::PumpWaiting();
    EXPECT_EQ(window.Events(), Events{"HELD|BY|1|"}) << "an event came after Stop";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NestedInHostCallTest,
    testing::Values(
        // Inside Stop's wait a Start loses to the Stop under way: nothing listens.
        NestedCase{"StartInsideStopsWait", HostCall::Stop, HostCall::Start, false},
        NestedCase{"StopInsideStopsWait", HostCall::Stop, HostCall::Stop, false},
        // After the host's Start returned, the handling's Start comes later.
        NestedCase{"StartAfterHostsStart", HostCall::Start, HostCall::Start, true},
        NestedCase{"StopAfterHostsStart", HostCall::Start, HostCall::Stop, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
