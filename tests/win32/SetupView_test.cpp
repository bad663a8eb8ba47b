// The Win32 view alone, with handlers that only record what reached them:
// its window and controls against the layout, the keyboard, SrvPort's
// typing, reading and clamping, modality and the wake-ups from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DialogDriver.h"
#include "SetupView.h"

namespace {

using Lines = std::vector<std::string>;

// Handlers that do as little as frmSetup would for the view to be seen: the
// centring, a label saying what Restart read, the latest event's text.
class RecordingHandlers : public SetupHandlers {
 public:
  SetupView* view = nullptr;
  Lines calls;  // the dialog's thread only

  void FormShow() override {
    calls.push_back("FormShow");
    const ScreenRect area = view->WorkArea();
    const ScreenRect outer = view->OuterBounds();
    view->MoveTo(area.Left + (area.Width - outer.Width) / 2,
                 area.Top + (area.Height - outer.Height) / 2);
  }
  void Restart() override {
    calls.push_back("Restart");
    view->SetText("lblParam", "port " + std::to_string(view->PortValue()));
  }
  void btnCheckClick() override { calls.push_back("Send"); }
  void btnCloseClick() override {
    calls.push_back("Close");
    view->Close();
  }
  void ShowPendingEvent() override {
    std::lock_guard lock(mutex_);
    view->SetText("lblType", latest_);
  }

  // Any thread: the event a wake-up shows.
  void SetLatest(std::string text) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(text);
  }

 private:
  std::mutex mutex_;
  std::string latest_;
};

// A visible top-level window on the test's thread: the host the dialog is
// modal for.
class HostWindow {
 public:
  HostWindow() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TalvexViewTestHost";
    RegisterClassA(&windowClass);  // fails harmlessly once it exists
    window_ = CreateWindowExA(0, windowClass.lpszClassName, "view test host",
                              WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                              windowClass.hInstance, nullptr);
  }
  ~HostWindow() { DestroyWindow(window_); }
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;
  HWND Handle() const { return window_; }

 private:
  HWND window_ = nullptr;
};

class SetupViewTest : public testing::Test {
 protected:
  void SetUp() override {
    view = CreateSetupView(handlers);
    ASSERT_NE(view, nullptr);
    handlers.view = view.get();
  }

  // Shows the dialog modally on this thread while `script` drives it from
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
    view->ShowModal();
    driver.join();
    if (!IsWindowEnabled(host.Handle())) problems.push_back("the host stayed disabled");
    return problems;
  }

  HostWindow host;
  RecordingHandlers handlers;
  std::unique_ptr<SetupView> view;
};

TEST_F(SetupViewTest, LooksAsTheLayoutSaysAndClosesWithItsButton) {
  const Lines problems = Drive([](DialogDriver& dialog, Lines& problems) {
    for (const Lines& found :
         {dialog.LayoutProblems(), dialog.WindowProblems(), dialog.TabOrderProblems()}) {
      problems.insert(problems.end(), found.begin(), found.end());
    }
    dialog.Click("btnClose");
  });
  EXPECT_EQ(problems, Lines{});
  EXPECT_EQ(handlers.calls, (Lines{"FormShow", "Close"}));
}

// Tab walks the table's tab order; Enter presses the focused button, or
// btnClose, the default, from anywhere else.
TEST_F(SetupViewTest, TabMovesOnAndEnterPressesTheDefault) {
  const Lines problems = Drive([](DialogDriver& dialog, Lines& problems) {
    const char* order[] = {"btnRestart", "BoundIP", "Host", "Event", "btnCheck"};
    if (!dialog.WaitForFocus("SrvPort")) problems.push_back("focus starts elsewhere");
    for (const char* next : order) {
      dialog.PressKey(VK_TAB);
      if (!dialog.WaitForFocus(next)) {
        problems.push_back(std::string("Tab reached ") + dialog.NameOf(dialog.Focus()) + ", not " +
                           next);
        return;
      }
    }
    dialog.PressKey(VK_RETURN);  // on btnCheck: Send
    dialog.PressKey(VK_TAB);
    dialog.PressKey(VK_TAB);
    if (!dialog.WaitForFocus("SrvPort")) problems.push_back("Tab did not wrap to SrvPort");
    dialog.PressKey(VK_RETURN);  // in an edit: btnClose
  });
  EXPECT_EQ(problems, Lines{});
  EXPECT_EQ(handlers.calls, (Lines{"FormShow", "Send", "Close"}));
}

TEST_F(SetupViewTest, SystemMenuCloseActsAsCloseButton) {
  const Lines problems = Drive([](DialogDriver& dialog, Lines&) {
    PostMessageA(dialog.Dialog(), WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  EXPECT_EQ(problems, Lines{});
  EXPECT_EQ(handlers.calls, (Lines{"FormShow", "Close"}));
}

struct PortCase {
  const char* name;
  const char* typed;
  const char* shown;  // what the box shows as typed
  const char* read;   // what Restart read
  const char* left;   // what the box shows once the focus left it
};

class PortTest : public SetupViewTest, public testing::WithParamInterface<PortCase> {};

// Clicking btnRestart takes the focus from SrvPort, so Restart reads the
// value after the box was left.
TEST_P(PortTest, TypesReadsAndClamps) {
  const PortCase& c = GetParam();
  const Lines problems = Drive([&c](DialogDriver& dialog, Lines& problems) {
    dialog.Type("SrvPort", c.typed);
    if (dialog.Text("SrvPort") != c.shown) {
      problems.push_back("typed, the box shows " + dialog.Text("SrvPort"));
    }
    dialog.Click("btnRestart");
    if (!dialog.WaitForText("lblParam", std::string("port ") + c.read)) {
      problems.push_back("Restart read " + dialog.Text("lblParam"));
    }
    if (dialog.Text("SrvPort") != c.left) {
      problems.push_back("left, the box shows " + dialog.Text("SrvPort"));
    }
    dialog.Click("btnClose");
  });
  EXPECT_EQ(problems, Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    SrvPort, PortTest,
    testing::Values(PortCase{"Plain", "12345", "12345", "12345", "12345"},
                    PortCase{"LettersRefused", "1a2b3", "123", "123", "123"},
                    PortCase{"DecimalReadsAsMinimum", "98.76", "98.76", "1", "98.76"},
                    PortCase{"SignsAccepted", "+80", "+80", "80", "+80"},
                    PortCase{"AboveRangeClampedOnLeaving", "70000", "70000", "65535", "65535"},
                    PortCase{"ZeroClampedOnLeaving", "0", "0", "1", "1"},
                    PortCase{"NegativeClampedOnLeaving", "-5", "-5", "1", "1"},
                    PortCase{"SignAloneReadsAsMinimum", "-", "-", "1", "-"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArrowCase {
  const char* name;
  const char* typed;
  UINT key;
  const char* shown;
};

class ArrowTest : public SetupViewTest, public testing::WithParamInterface<ArrowCase> {};

TEST_P(ArrowTest, StepsByOneWithinRange) {
  const ArrowCase& c = GetParam();
  const Lines problems = Drive([&c](DialogDriver& dialog, Lines& problems) {
    dialog.Type("SrvPort", c.typed);
    dialog.PressKeyIn("SrvPort", c.key);
    if (!dialog.WaitForText("SrvPort", c.shown)) {
      problems.push_back("after the arrow the box shows " + dialog.Text("SrvPort"));
    }
    dialog.Click("btnClose");
  });
  EXPECT_EQ(problems, Lines{});
}

INSTANTIATE_TEST_SUITE_P(SrvPort, ArrowTest,
                         testing::Values(ArrowCase{"Up", "9876", VK_UP, "9877"},
                                         ArrowCase{"Down", "9876", VK_DOWN, "9875"},
                                         ArrowCase{"UpAtMaximum", "65535", VK_UP, "65535"},
                                         ArrowCase{"DownAtMinimum", "1", VK_DOWN, "1"},
                                         ArrowCase{"UpFromText", "98.76", VK_UP, "2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupViewTest, WakeUpsFromAnyThreadShowTheLatestEvent) {
  const Lines problems = Drive([this](DialogDriver& dialog, Lines& problems) {
    std::vector<std::thread> listeners;
    for (int t = 0; t < 4; ++t) {
      listeners.emplace_back([this] {
        for (int i = 0; i < 500; ++i) view->WakeForIncomingEvent();
      });
    }
    for (std::thread& listener : listeners) listener.join();
    handlers.SetLatest("A MUCH LONGER EVENT TYPE");
    view->WakeForIncomingEvent();
    if (!dialog.WaitForText("lblType", "A MUCH LONGER EVENT TYPE")) {
      problems.push_back("lblType shows " + dialog.Text("lblType"));
    }
    const Lines sizes = dialog.LabelSizeProblems();
    problems.insert(problems.end(), sizes.begin(), sizes.end());
    dialog.Click("btnClose");
  });
  EXPECT_EQ(problems, Lines{});
}

}  // namespace
