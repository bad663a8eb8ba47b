// The real dialog of the real plug-in: a host with a visible window loads
// Talvex.dll, opens and starts it and calls Setup on its own thread, while a
// second thread finds the dialog, holds it against the layout, sends the
// test event through it and reads the labels back, meets the error box and
// closes it. Afterwards the host receives events again. A text pasted into
// an edit adds no line to udp.ini.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "DialogDriver.h"
#include "EventRecorder.h"
#include "Loopback.h"
#include "TestHost.h"
#include "talvex.h"

namespace {

using Lines = std::vector<std::string>;

// Posted to the host window: the host calls Setup from its window procedure,
// as a host whose menu opens the dialog does.
constexpr UINT WM_HOSTSETUP = WM_APP + 7;

// A visible top-level window, the host the dialog is modal for, recording
// each event it receives.
class HostWindow {
 public:
  explicit HostWindow(std::function<void()> onSetupRequest)
      : onSetupRequest_(std::move(onSetupRequest)) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &Procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TalvexDialogTestHost";
    RegisterClassA(&windowClass);  // fails harmlessly once it exists
    window_ = CreateWindowExA(0, windowClass.lpszClassName, "dialog test host",
                              WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                              windowClass.hInstance, this);
  }
  ~HostWindow() { DestroyWindow(window_); }
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  HWND Handle() const { return window_; }
  const Lines& Events() const { return events_; }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self && message == WM_PLUGINEVENT) {
      const auto& record = *reinterpret_cast<const TEventMessage*>(wParam);
      self->events_.push_back(DescribeEvent(record.EventType, record.EventID,
                                            static_cast<std::int32_t>(lParam), record.Ext));
      return 0;
    }
    if (self && message == WM_HOSTSETUP) {
      self->onSetupRequest_();
      return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  std::function<void()> onSetupRequest_;
  HWND window_ = nullptr;
  Lines events_;
};

struct PluginExports {
  decltype(&::Open) Open = nullptr;
  decltype(&::Close) Close = nullptr;
  decltype(&::Start) Start = nullptr;
  decltype(&::Stop) Stop = nullptr;
  void(TALVEX_CALL* Setup)() = nullptr;
};

BOOL CALLBACK CountDialog(HWND window, LPARAM count) {
  char caption[64] = {};
  GetWindowTextA(window, caption, sizeof caption);
  if (IsWindowVisible(window) && std::string(caption) == DialogCaption) {
    ++*reinterpret_cast<int*>(count);
  }
  return TRUE;
}

int OpenDialogs() {
  int count = 0;
  EnumWindows(&CountDialog, reinterpret_cast<LPARAM>(&count));
  return count;
}

void Append(Lines& problems, const Lines& found) {
  problems.insert(problems.end(), found.begin(), found.end());
}

void Expect(Lines& problems, const DialogDriver& dialog, const char* name, const char* text) {
  if (dialog.Text(name) != text) {
    problems.push_back(std::string(name) + " reads \"" + dialog.Text(name) + "\", not \"" + text +
                       "\"");
  }
}

class PluginDialogTest : public testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH + 1];
    GetTempPathA(sizeof temp, temp);
    folder = std::string(temp) + "talvex-dialog-" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    // A copy of its own: the dialog writes udp.ini beside the library.
    ASSERT_TRUE(
        CopyFileA((ProgramFolder() + "Talvex.dll").c_str(), (folder + "Talvex.dll").c_str(), FALSE))
        << "cannot copy Talvex.dll: error " << GetLastError();
    port = UnpickedPort();  // named in udp.ini, so it cannot be 0
    std::ofstream(folder + "udp.ini", std::ios::binary)
        << "[Setup]\r\nPort=" << port << "\r\nBoundIP=127.0.0.1\r\nRemoteHost=127.0.0.1\r\n";
    library = LoadLibraryA((folder + "Talvex.dll").c_str());
    ASSERT_NE(library, nullptr) << "LoadLibrary failed: error " << GetLastError();
    ASSERT_TRUE(Find("Open", plugin.Open) && Find("Close", plugin.Close) &&
                Find("Start", plugin.Start) && Find("Stop", plugin.Stop) &&
                Find("Setup", plugin.Setup));
    plugin.Open(0, host.Handle(), 0);
    plugin.Start();
    ASSERT_TRUE(HostReceives("BEFORE,SETUP,1", "BEFORE|SETUP|1|"));
  }

  void TearDown() override {
    if (library) {
      if (plugin.Stop) plugin.Stop();
      if (plugin.Close) plugin.Close();
      FreeLibrary(library);
    }
    DeleteFileA((folder + "Talvex.dll").c_str());
    DeleteFileA((folder + "udp.ini").c_str());
    RemoveDirectoryA(folder.c_str());
  }

  template <typename Function>
  bool Find(const char* name, Function& function) {
    function =
        reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
    EXPECT_NE(function, nullptr) << "Talvex.dll has no export " << name;
    return function != nullptr;
  }

  // Sends until the host has the event: the listener may still be binding.
  bool HostReceives(const std::string& datagram, const std::string& event) {
    const auto received = [&] {
      return std::find(host.Events().begin(), host.Events().end(), event) != host.Events().end();
    };
    for (int attempt = 0; attempt < 150 && !received(); ++attempt) {
      SendDatagram(port, datagram);
      const ULONGLONG until = GetTickCount64() + 200;
      RecordingWindow::PumpUntil([&] { return received() || GetTickCount64() > until; });
    }
    return received();
  }

  // Setup on this, the host's thread, while `script` drives the dialog from
  // another; whatever the script left open is closed, and said so.
  Lines Drive(const std::function<void(DialogDriver&, Lines&)>& script) {
    Lines problems;
    std::thread driver([&] {
      DialogDriver dialog;
      if (!dialog.Found()) {
        problems.push_back("no visible window captioned Talvex v1.01");
        return;
      }
      if (IsWindowEnabled(host.Handle())) problems.push_back("the host stayed enabled");
      script(dialog, problems);
      if (!dialog.WaitUntilClosed()) {
        problems.push_back("the dialog stayed open");
        PostMessageA(dialog.Dialog(), WM_SYSCOMMAND, SC_CLOSE, 0);
      }
    });
    plugin.Setup();
    driver.join();
    if (!IsWindowEnabled(host.Handle())) problems.push_back("the host stayed disabled");
    return problems;
  }

  std::string folder;
  std::int32_t port = 0;
  HMODULE library = nullptr;
  PluginExports plugin;
  std::atomic<int> nestedSetupsReturned{0};
  HostWindow host{[this] {
    plugin.Setup();
    ++nestedSetupsReturned;
  }};
};

TEST_F(PluginDialogTest, SeenSentThroughAndClosed) {
  const std::string portText = std::to_string(port);
  const Lines problems = Drive([&](DialogDriver& dialog, Lines& problems) {
    Append(problems, dialog.LayoutProblems());
    Append(problems, dialog.WindowProblems());
    Append(problems, dialog.TabOrderProblems());
    Expect(problems, dialog, "SrvPort", portText.c_str());

    dialog.Type("Host", "127.0.0.1");
    dialog.Type("Event", "TEST,EVENT,1,'Testing','Extended','Parameters',2147483647");
    dialog.Click("btnCheck");
    if (!dialog.WaitForText("E3Val", "2147483647")) problems.push_back("the event never showed");
    for (const auto& [name, text] : {std::pair{"lblType", "TEST"},
                                     {"lblID", "EVENT"},
                                     {"lblParam", "1"},
                                     {"ECount", "4"},
                                     {"E0Type", "S"},
                                     {"E1Type", "S"},
                                     {"E2Type", "S"},
                                     {"E3Type", "D"},
                                     {"E0Val", "Testing"},
                                     {"E1Val", "Extended"},
                                     {"E2Val", "Parameters"}}) {
      Expect(problems, dialog, name, text);
    }
    Append(problems, dialog.LabelSizeProblems());
    if (!dialog.SaveScreenshot()) problems.push_back("no screenshot");

    // -1 as Param and as an integer field; two fields leave two rows empty.
    dialog.Type("Event", "NEG,ONE,-1,-1,'two'");
    dialog.Click("btnCheck");
    if (!dialog.WaitForText("lblType", "NEG")) problems.push_back("the second event never showed");
    for (const auto& [name, text] : {std::pair{"lblParam", "-1"},
                                     {"ECount", "2"},
                                     {"E0Type", "D"},
                                     {"E0Val", "4294967295"},
                                     {"E1Type", "S"},
                                     {"E1Val", "two"},
                                     {"E2Type", "N"},
                                     {"E2Val", "<none>"},
                                     {"E3Type", "N"},
                                     {"E3Val", "<none>"}}) {
      Expect(problems, dialog, name, text);
    }

    dialog.Type("BoundIP", "localhost");  // a name, never bound
    dialog.Click("btnRestart");
    const std::string box = DialogDriver::DismissErrorBox();
    if (box != "Winsock Error: Cannot assign requested address.") {
      problems.push_back("the error box read " + box);
    }
    if (!dialog.WaitForText("btnRestart", "Start")) {
      problems.push_back("btnRestart reads " + dialog.Text("btnRestart"));
    }
    dialog.Type("BoundIP", "127.0.0.1");
    dialog.Click("btnRestart");
    if (!dialog.WaitForText("btnRestart", "Restart")) problems.push_back("Restart failed again");
    dialog.Click("btnClose");
  });
  EXPECT_EQ(problems, Lines{});
  EXPECT_TRUE(HostReceives("AFTER,SETUP,7", "AFTER|SETUP|7|")) << "events no longer reach the host";
}

// A stored port above the range shows in the real edit as its maximum, and
// the opening writes that.
TEST_F(PluginDialogTest, StoredPortAboveTheRangeShowsItsMaximum) {
  std::ofstream(folder + "udp.ini", std::ios::binary)
      << "[Setup]\r\nPort=70000\r\nBoundIP=127.0.0.1\r\nRemoteHost=127.0.0.1\r\n";
  const Lines problems = Drive([](DialogDriver& dialog, Lines& problems) {
    Expect(problems, dialog, "SrvPort", "65535");
    dialog.Click("btnClose");
  });
  EXPECT_EQ(problems, Lines{});
  std::ifstream file(folder + "udp.ini", std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_NE(written.find("Port=65535\r\n"), std::string::npos) << written;
}

// Alt-F4 and the system menu's Close send SC_CLOSE; a host that calls Setup
// again meanwhile (from its window procedure, inside the dialog's loop) gets
// the open dialog brought forward, not a second one.
TEST_F(PluginDialogTest, SecondSetupOpensNothingAndSystemCloseCloses) {
  const Lines problems = Drive([this](DialogDriver& dialog, Lines& problems) {
    PostMessageA(host.Handle(), WM_HOSTSETUP, 0, 0);
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (nestedSetupsReturned == 0 && GetTickCount64() < deadline) Sleep(20);
    if (nestedSetupsReturned != 1) problems.push_back("the second Setup did not return at once");
    if (OpenDialogs() != 1) problems.push_back(std::to_string(OpenDialogs()) + " dialogs open");
    PostMessageA(dialog.Dialog(), WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  EXPECT_EQ(problems, Lines{});
  EXPECT_TRUE(HostReceives("AFTER,CLOSE,2", "AFTER|CLOSE|2|")) << "events no longer reach the host";
}

// What the host's timer below calls.
struct TimerStart {
  static inline decltype(&::Start) start = nullptr;
  static inline std::atomic<bool> fired{false};

  static void CALLBACK Fire(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    start();
    fired = true;
  }
};

// A host's timer fires on its thread inside the dialog's loop and calls
// Start: the dialog keeps listening and shows the events; none reach the
// host until the dialog is closed.
TEST_F(PluginDialogTest, StartFromATimerWhileOpenLeavesTheEventsToTheDialog) {
  TimerStart::start = plugin.Start;
  TimerStart::fired = false;
  ASSERT_NE(SetTimer(nullptr, 0, 200, &TimerStart::Fire), 0u);
  const Lines problems = Drive([&](DialogDriver& dialog, Lines& problems) {
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (!TimerStart::fired && GetTickCount64() < deadline) Sleep(20);
    if (!TimerStart::fired) problems.push_back("the host's timer never fired");
    // Sent until the dialog shows it: its listener may be binding again.
    bool shown = false;
    for (int attempt = 0; attempt < 150 && !shown; ++attempt) {
      SendDatagram(port, "TIMER,WHILE,5");
      Sleep(100);
      shown = dialog.Text("lblType") == "TIMER";
    }
    if (!shown) problems.push_back("the dialog never showed the event sent after the timer");
    dialog.Click("btnClose");
  });
  EXPECT_EQ(problems, Lines{});
  EXPECT_EQ(std::count(host.Events().begin(), host.Events().end(), "TIMER|WHILE|5|"), 0)
      << "an event sent while the dialog was open reached the host";
  EXPECT_TRUE(HostReceives("AFTER,TIMER,3", "AFTER|TIMER|3|")) << "events no longer reach the host";
}

// A text with a line break pasted into an edit (Ctrl+V, through the edit's
// own keyboard handling): the edit takes its first line only, so the
// Restart that follows binds that address and writes one line for it.
struct PasteCase {
  const char* name;
  const char* pasted;
};

class PasteTest : public PluginDialogTest, public testing::WithParamInterface<PasteCase> {};

bool PutOnClipboard(const std::string& text) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
  if (!memory) return false;
  std::memcpy(GlobalLock(memory), text.c_str(), text.size() + 1);
  GlobalUnlock(memory);
  if (!OpenClipboard(nullptr)) {
    GlobalFree(memory);
    return false;
  }
  EmptyClipboard();
  const bool placed = SetClipboardData(CF_TEXT, memory) != nullptr;
  if (!placed) GlobalFree(memory);  // the clipboard owns it only once placed
  CloseClipboard();
  return placed;
}

TEST_P(PasteTest, EditTakesTheFirstLineOnly) {
  const Lines problems = Drive([](DialogDriver& dialog, Lines& problems) {
    if (!PutOnClipboard(GetParam().pasted)) problems.push_back("nothing on the clipboard");
    // Another text first: a paste that never happened must not pass as one.
    dialog.Type("BoundIP", "10.9.8.7");
    const HWND edit = dialog.Control("BoundIP");
    SendMessageA(edit, EM_SETSEL, 0, -1);
    SendMessageA(edit, WM_CHAR, 'V' - '@', 1);  // Ctrl+V as typed
    if (dialog.Text("BoundIP") != "127.0.0.1") {
      problems.push_back("BoundIP reads \"" + dialog.Text("BoundIP") + "\"");
    }
    dialog.Click("btnRestart");
    if (!dialog.WaitForText("btnRestart", "Restart")) problems.push_back("Restart failed");
    dialog.Click("btnClose");
  });
  EXPECT_EQ(problems, Lines{});
  std::ifstream file(folder + "udp.ini", std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_NE(written.find("BoundIP=127.0.0.1\r\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("[Other]"), std::string::npos) << written;
  EXPECT_TRUE(HostReceives("AFTER,PASTE,3", "AFTER|PASTE|3|")) << "events no longer reach the host";
}

INSTANTIATE_TEST_SUITE_P(LineBreaks, PasteTest,
                         testing::Values(PasteCase{"CrLf", "127.0.0.1\r\n[Other]"},
                                         PasteCase{"Lf", "127.0.0.1\n[Other]"},
                                         PasteCase{"Cr", "127.0.0.1\r[Other]"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
