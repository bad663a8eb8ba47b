// The real FLTK dialog, opened through libtalvex.so's Setup as a host opens
// it, under a virtual X display: every control against the table, Send
// clicked and Enter pressed with real X events (xdotool), a screenshot kept,
// and the host receiving events again once it closed.
// GoogleTest before Xlib, whose macros (None, ...) would break its headers.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "TempDir.h"
#include "talvex.h"

// FLTK's fonts come through fontconfig, which keeps what it loads for the
// process's life on purpose; LeakSanitizer reports that as leaks inside the
// library, so those, and only those, are suppressed.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

using Texts = std::vector<std::string>;
constexpr auto DeadlockLimit = std::chrono::seconds(20);  // only a hang takes this long

struct Expected {
  const char* name;
  int depth;  // 0: on the dialog; 1: in a group box; 2: in gbExtParams
  bool groupBox;
  bool autoSized;  // width follows the text
  int left, top, width, height;
  const char* text;
};

// The table the dialog must meet, in the order the controls are made.
const Expected Table[] = {
    {"GroupBox1", 0, true, false, 0, 0, 201, 121, " Server "},
    {"Label1", 1, false, true, 8, 16, 22, 13, "Port:"},
    {"SrvPort", 1, false, false, 40, 16, 73, 22, "9876"},
    {"btnRestart", 1, false, false, 120, 16, 73, 21, "Restart"},
    {"Label5", 1, false, true, 8, 40, 58, 13, "Listening IP:"},
    {"BoundIP", 1, false, false, 72, 40, 121, 21, "127.0.0.1"},
    {"Label6", 1, false, false, 8, 64, 185, 54,
     "Attention! If you set 0.0.0.0 here, use firewall, to prevent abuse and spam. Allow only "
     "those IP, from where you want to receive events."},
    {"GroupBox3", 0, true, false, 0, 120, 201, 73, " Client "},
    {"Label7", 1, false, true, 8, 16, 65, 13, "Remote Host:"},
    {"Host", 1, false, false, 80, 16, 113, 21, "127.0.0.1"},
    {"Label8", 1, false, true, 8, 40, 31, 13, "Event:"},
    {"Event", 1, false, false, 48, 40, 105, 21,
     "TEST,EVENT,1,'Testing','Extended','Parameters',2147483647"},
    {"btnCheck", 1, false, false, 160, 40, 35, 21, "Send"},
    {"GroupBox2", 0, true, false, 0, 192, 201, 161, " Incoming Events "},
    {"Label2", 1, false, true, 8, 16, 31, 13, "TYPE:"},
    {"lblType", 1, false, true, 60, 16, 36, 13, "<none>"},
    {"Label3", 1, false, true, 8, 32, 14, 13, "ID:"},
    {"lblID", 1, false, true, 60, 32, 36, 13, "<none>"},
    {"Label4", 1, false, true, 8, 48, 51, 13, "Parameter:"},
    {"lblParam", 1, false, true, 60, 48, 36, 13, "<none>"},
    {"gbExtParams", 1, true, false, 0, 64, 201, 97, " Extended Parameters "},
    {"Label13", 2, false, true, 8, 16, 31, 13, "Count:"},
    {"ECount", 2, false, true, 40, 16, 36, 13, "<none>"},
    {"Label9", 2, false, true, 8, 32, 9, 13, "0:"},
    {"E0Type", 2, false, true, 20, 32, 8, 13, "N"},
    {"E0Val", 2, false, true, 32, 32, 36, 13, "<none>"},
    {"Label10", 2, false, true, 8, 48, 9, 13, "1:"},
    {"E1Type", 2, false, true, 20, 48, 8, 13, "N"},
    {"E1Val", 2, false, true, 32, 48, 36, 13, "<none>"},
    {"Label11", 2, false, true, 8, 64, 9, 13, "2:"},
    {"E2Type", 2, false, true, 20, 64, 8, 13, "N"},
    {"E2Val", 2, false, true, 32, 64, 36, 13, "<none>"},
    {"Label12", 2, false, true, 8, 80, 9, 13, "3:"},
    {"E3Type", 2, false, true, 20, 80, 8, 13, "N"},
    {"E3Val", 2, false, true, 32, 80, 36, 13, "<none>"},
    {"btnClose", 0, false, false, 0, 356, 75, 21, "Close"},
};

// One control as found in the window, relative to its parent.
struct Found {
  std::string name;
  int left = 0, top = 0, width = 0, height = 0;
  std::string text;
  Fl_Widget* widget = nullptr;
};

std::string Unescaped(const char* label) {
  std::string text;
  for (const char* c = label ? label : ""; *c; ++c) {
    text += *c;
    if (c[0] == '@' && c[1] == '@') ++c;
  }
  return text;
}

std::string TextOf(Fl_Widget* widget, bool portBox) {
  if (portBox) widget = static_cast<Fl_Group*>(widget)->child(0);
  if (auto* input = dynamic_cast<Fl_Input*>(widget)) return input->value();
  return Unescaped(widget->label());
}

// Walks the window's widgets in the table's order; call with the FLTK lock.
std::vector<Found> Controls(Fl_Window* window) {
  std::vector<Found> found;
  std::vector<Fl_Group*> parents{window};
  std::vector<int> next{0};
  for (const Expected& expected : Table) {
    parents.resize(static_cast<std::size_t>(expected.depth) + 1);
    next.resize(parents.size());
    Fl_Group* parent = parents.back();
    const int index = next.back()++;
    if (index >= parent->children()) break;
    Fl_Widget* widget = parent->child(index);
    const bool topLevel = parent == window;
    Found control{expected.name,
                  widget->x() - (topLevel ? 0 : parent->x()),
                  widget->y() - (topLevel ? 0 : parent->y()),
                  widget->w(),
                  widget->h(),
                  TextOf(widget, std::string(expected.name) == "SrvPort"),
                  widget};
    found.push_back(control);
    if (expected.groupBox) {
      parents.push_back(static_cast<Fl_Group*>(widget));
      next.push_back(0);
    }
  }
  return found;
}

// The width a label sized to `text` has in the dialog's font.
int TextWidth(const std::string& text) {
  fl_font(FL_HELVETICA, 11);
  return static_cast<int>(fl_width(text.c_str()) + 0.5);
}

class FltkDialogTest : public testing::Test {
 protected:
  using VoidFn = void (*)();
  using OpenFn = const char* (*)(int32_t, TalvexHostHandle, int32_t);

  void SetUp() override { LoadPlugin(true); }

  // The plug-in (and its dialog module) copied beside a udp.ini of our own.
  void LoadPlugin(bool withModule) {
    for (const char* library : {TALVEX_LIBRARY, TALVEX_SETUP_MODULE}) {
      if (library == std::string(TALVEX_SETUP_MODULE) && !withModule) continue;
      std::filesystem::copy_file(library, dir.Path() / std::filesystem::path(library).filename());
    }
    port = FreeLoopbackPort();
    dir.Write("udp.ini", "[Setup]\nPort=" + std::to_string(port) + "\n");
    plugin = dlopen(dir.File("libtalvex.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    Open = reinterpret_cast<OpenFn>(dlsym(plugin, "Open"));
    for (auto [name, fn] :
         {std::pair{"Start", &Start}, {"Stop", &Stop}, {"Close", &Close}, {"Setup", &Setup}}) {
      *fn = reinterpret_cast<VoidFn>(dlsym(plugin, name));
      ASSERT_NE(*fn, nullptr) << name;
    }
    // Threading set up here, released again: the dialog takes the lock
    // itself on the host's thread, and the driver thread takes turns.
    Fl::lock();
    Fl::unlock();
    Open(0, &host, 0);
  }

  void TearDown() override {
    if (!plugin) return;
    Stop();
    Close();
    // Not unloaded: the dialog's module and its toolkit stay for the process.
  }

  static void Deliver(void* context, const TEventMessage* record, int32_t param) {
    auto& self = *static_cast<FltkDialogTest*>(context);
    std::lock_guard lock(self.mutex);
    self.events.push_back(std::string(record->EventType) + "|" + record->EventID + "|" +
                          std::to_string(param));
    self.changed.notify_all();
  }

  // Sends `text` until the host has received it: the listener binds on its
  // own thread, so the first may come too early.
  bool HostReceives(const std::string& text, const std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + DeadlockLimit;
    std::unique_lock lock(mutex);
    while (std::chrono::steady_clock::now() < deadline) {
      SendDatagram(port, text);
      if (changed.wait_for(lock, std::chrono::milliseconds(100), [&] {
            return std::find(events.begin(), events.end(), seen) != events.end();
          }))
        return true;
    }
    return false;
  }

  // Runs `look` with the FLTK lock held until it returns true.
  static bool Await(const std::function<bool()>& look) {
    const auto deadline = std::chrono::steady_clock::now() + DeadlockLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      Fl::lock();
      const bool done = look();
      Fl::unlock();
      if (done) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static Fl_Window* ShownWindow(const char* caption) {
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window))
      if (window->shown() && window->label() && std::string(window->label()) == caption)
        return window;
    return nullptr;
  }

  static int Run(const std::string& command) { return std::system(command.c_str()); }

  TempDir dir;
  std::int32_t port = 0;
  void* plugin = nullptr;
  OpenFn Open = nullptr;
  VoidFn Start = nullptr, Stop = nullptr, Close = nullptr, Setup = nullptr;
  TalvexHost host{&Deliver, this};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
};

struct NoDialogCase {
  const char* name;
  const char* display;  // nullptr: DISPLAY unset
  bool withModule;
  const char* reason;  // the end of the one line on stderr
};

class NoDialogTest : public FltkDialogTest, public testing::WithParamInterface<NoDialogCase> {
 protected:
  void SetUp() override {
    // FLTK keeps a display once it has one, for the process's life.
    if (fl_display) GTEST_SKIP() << "a display was opened earlier in this process";
    if (const char* display = std::getenv("DISPLAY")) savedDisplay = display;
  }
  void TearDown() override {
    FltkDialogTest::TearDown();
    if (!savedDisplay.empty()) setenv("DISPLAY", savedDisplay.c_str(), 1);
  }
  std::string savedDisplay;
};

// The host's process goes on, the plug-in as it was: one line says why.
TEST_P(NoDialogTest, SetupWritesOneLineAndReturns) {
  const NoDialogCase& row = GetParam();
  if (row.display) {
    setenv("DISPLAY", row.display, 1);
  } else {
    unsetenv("DISPLAY");
  }
  LoadPlugin(row.withModule);
  Start();
  ASSERT_TRUE(HostReceives("BEFORE,SETUP", "BEFORE|SETUP|0"));
  testing::internal::CaptureStderr();
  Setup();
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_EQ(written.rfind("Talvex: The setup dialog cannot be shown: ", 0), 0u) << written;
  EXPECT_NE(written.find(row.reason), std::string::npos) << written;
  EXPECT_TRUE(HostReceives("STILL,HOST", "STILL|HOST|0"));
}

INSTANTIATE_TEST_SUITE_P(
    Missing, NoDialogTest,
    testing::Values(NoDialogCase{"DisplayUnset", nullptr, true,
                                 "there is no display (DISPLAY is not set)\n"},
                    NoDialogCase{"DisplayUnreachable", ":4711", true,
                                 "the display named by DISPLAY cannot be opened\n"},
                    NoDialogCase{"ModuleMissing", ":4711", false,
                                 "libtalvex-setup.so: cannot open shared object file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FltkDialogTest, MeetsTheTableShowsSentEventAndHandsBackToTheHost) {
  if (!std::getenv("DISPLAY"))
    GTEST_SKIP() << "no display: run it under scripts/with-xvfb.sh (scripts/test.sh does)";
  Start();
  ASSERT_TRUE(HostReceives("BEFORE,SETUP", "BEFORE|SETUP|0"));

  std::vector<Found> opened, afterSend;
  Window xid = 0;
  std::string screenshot = std::string(TALVEX_SCREENSHOT_DIR) + "/setup-linux.png";
  std::thread person([&] {
    Fl_Window* dialog = nullptr;
    // Open, and its listener bound (the Restart caption shows it started).
    ASSERT_TRUE(Await([&] {
      dialog = ShownWindow("Talvex v1.01");
      return dialog && fl_xid(dialog);
    })) << "no dialog appeared";
    Fl::lock();
    xid = fl_xid(dialog);
    opened = Controls(dialog);
    const int clientWidth = dialog->w(), clientHeight = dialog->h();
    Fl::unlock();
    EXPECT_EQ(clientWidth, 206);
    EXPECT_EQ(clientHeight, 377);
    const std::string window = std::to_string(xid);
    // Send, clicked where a person clicks: the middle of btnCheck.
    ASSERT_EQ(Run("xdotool mousemove --window " + window + " 177 170 click 1"), 0);
    EXPECT_TRUE(Await([&] { return TextOf(Controls(dialog)[15].widget, false) == "TEST"; }))
        << "the sent event never showed";
    Fl::lock();
    afterSend = Controls(dialog);
    Fl::unlock();
    Run("import -window " + window + " " + screenshot);
    // Enter in an edit presses the default button, Close. (On a focused
    // button, such as Send after its click, Enter presses that button.)
    ASSERT_EQ(Run("xdotool mousemove --window " + window + " 100 170 click 1 key Return"), 0);
  });
  Setup();
  person.join();

  ASSERT_EQ(opened.size(), std::size(Table));
  for (std::size_t i = 0; i < opened.size(); ++i) {
    const Expected& row = Table[i];
    const Found& control = opened[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(control.left, row.left);
    EXPECT_EQ(control.top, row.top);
    EXPECT_EQ(control.height, row.height);
    EXPECT_EQ(control.width, row.autoSized ? TextWidth(row.text) : row.width)
        << "the table's width is " << row.width;
    EXPECT_EQ(control.text, std::string(row.name) == "SrvPort" ? std::to_string(port) : row.text);
  }
  Texts shown;
  for (const char* name : {"lblType", "lblID", "lblParam", "ECount", "E0Type", "E0Val", "E1Type",
                           "E1Val", "E2Type", "E2Val", "E3Type", "E3Val"})
    for (const Found& control : afterSend)
      if (control.name == name) shown.push_back(control.text);
  EXPECT_EQ(shown, (Texts{"TEST", "EVENT", "1", "4", "S", "Testing", "S", "Extended", "S",
                          "Parameters", "D", "2147483647"}));
  EXPECT_TRUE(std::filesystem::exists(screenshot)) << screenshot;

  // Closed: the host gets events again, and none that the dialog showed.
  ASSERT_TRUE(HostReceives("AFTER,SETUP", "AFTER|SETUP|0"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(events.begin(), events.end(), "TEST|EVENT|1"), 0);
}

}  // namespace
