// Entry points called on the host's thread where the listener may be waiting
// for that very thread: none may deadlock, and no event may arrive after a
// Stop that could wait for the listener's end.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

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
    window.OnEvent = nullptr;
    PluginStop();
    PluginClose();
    open = false;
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

}  // namespace
