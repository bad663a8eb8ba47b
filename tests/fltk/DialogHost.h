// DialogHost.h - the real FLTK dialog as a host and a person meet it: the
// plug-in copied beside a udp.ini of its own and loaded as a host loads it,
// the dialog found on the X display by its caption, clicked and typed into
// with real X events (xdotool), looked at through the X server.
//
// The dialog's module keeps FLTK to itself, so everything here goes through
// the X server, as a person's eyes and hands would; the expected places come
// from the layout at the scale this display's font gives (DialogScale.h),
// measured with FLTK in this process.
// GoogleTest before Xlib, whose macros (None, ...) would break its headers.
#pragma once

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DialogScale.h"
#include "Loopback.h"
#include "TempDir.h"
#include "XProbe.h"
#include "talvex.h"

inline constexpr auto DeadlockLimit = std::chrono::seconds(20);  // only a hang takes this long

/// Polls `done` until it is true; false after `limit`.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::steady_clock::duration limit = DeadlockLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline int Run(const std::string& command) { return std::system(command.c_str()); }

/// The dialog's font size and scale on the display DISPLAY names, measured
/// with FLTK as the dialog measures them. Opens FLTK's display in this
/// process; call on one thread only.
struct ExpectedDialog {
  int fontSize = 0;
  double scale = 0;
  std::vector<PlacedControl> controls;

  const PlacedControl& Control(std::string_view name) const {
    return *std::find_if(controls.begin(), controls.end(),
                         [&](const PlacedControl& c) { return c.row->name == name; });
  }
  /// Where a person clicks a control: its middle, in window coordinates.
  std::string Middle(std::string_view name) const {
    const PlacedControl& c = Control(name);
    return std::to_string(c.left + c.width / 2) + " " + std::to_string(c.top + c.height / 2);
  }
};

inline TextMeasure FltkMeasure(int fontSize) {
  fl_font(FL_HELVETICA, fontSize);
  TextMeasure measure;
  measure.width = [fontSize](std::string_view text) {
    fl_font(FL_HELVETICA, fontSize);
    return static_cast<int>(std::ceil(fl_width(text.data(), static_cast<int>(text.size()))));
  };
  measure.wrappedHeight = [fontSize](std::string_view text, int wrapWidth) {
    fl_font(FL_HELVETICA, fontSize);
    const std::string line(text);
    int width = wrapWidth, height = 0;
    fl_measure(line.c_str(), width, height, 0);
    return height;
  };
  measure.lineHeight = fl_height();
  return measure;
}

inline ExpectedDialog ExpectDialogOnThisDisplay() {
  fl_open_display();
  ExpectedDialog expected;
  expected.fontSize =
      DialogFontSize(DotsPerInchFromResource(XGetDefault(fl_display, "Xft", "dpi")));
  expected.scale = DialogScale(FltkMeasure(expected.fontSize));
  expected.controls = PlaceControls(expected.scale);
  return expected;
}

/// A host of the plug-in: loads a copy of libtalvex.so (and its dialog's
/// module) beside a udp.ini naming a port of its own, opens it with a
/// delivery function that records each event.
class PluginHost {
 public:
  using VoidFn = void (*)();
  using OpenFn = const char* (*)(int32_t, TalvexHostHandle, int32_t);

  /// False, with the reason in the test's failures, when it cannot load.
  bool Load(bool withModule = true) {
    for (const char* library : {TALVEX_LIBRARY, TALVEX_SETUP_MODULE}) {
      if (library == std::string(TALVEX_SETUP_MODULE) && !withModule) continue;
      std::filesystem::copy_file(library, dir.Path() / std::filesystem::path(library).filename());
    }
    port = UnpickedPort();  // named in udp.ini, so it cannot be 0
    dir.Write("udp.ini", "[Setup]\nPort=" + std::to_string(port) + "\n");
    plugin = dlopen(dir.File("libtalvex.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(plugin, nullptr) << dlerror();
    if (!plugin) return false;
    Open = reinterpret_cast<OpenFn>(dlsym(plugin, "Open"));
    for (auto [name, fn] :
         {std::pair{"Start", &Start}, {"Stop", &Stop}, {"Close", &Close}, {"Setup", &Setup}}) {
      *fn = reinterpret_cast<VoidFn>(dlsym(plugin, name));
      EXPECT_NE(*fn, nullptr) << name;
      if (!*fn) return false;
    }
    Open(0, &host, 0);
    return true;
  }

  ~PluginHost() {
    if (!plugin) return;
    Stop();
    Close();
    // Not unloaded: the dialog's module stays for the process.
  }

  /// Sends `text` until the host has received it as `seen`: a listener
  /// binds on its own thread, so the first may come too early.
  bool Receives(const std::string& text, const std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + DeadlockLimit;
    std::unique_lock lock(mutex);
    while (std::chrono::steady_clock::now() < deadline) {
      SendDatagram(port, text);
      if (changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return Got(seen); }))
        return true;
    }
    return false;
  }

  /// Whether the host got `seen`.
  bool Received(const std::string& seen) {
    std::lock_guard lock(mutex);
    return Got(seen);
  }

  TempDir dir;
  std::int32_t port = 0;
  void* plugin = nullptr;
  OpenFn Open = nullptr;
  VoidFn Start = nullptr, Stop = nullptr, Close = nullptr, Setup = nullptr;

 private:
  bool Got(const std::string& seen) const {
    return std::find(events.begin(), events.end(), seen) != events.end();
  }

  static void Deliver(void* context, const TEventMessage* record, int32_t param) {
    auto& self = *static_cast<PluginHost*>(context);
    std::lock_guard lock(self.mutex);
    self.events.push_back(std::string(record->EventType) + "|" + record->EventID + "|" +
                          std::to_string(param));
    self.changed.notify_all();
  }

  TalvexHost host{&Deliver, this};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
};

/// The person at the dialog, on a thread of its own while the host's thread
/// is inside Setup: waits for the dialog, then acts through the X server.
class Person {
 public:
  explicit Person(const ExpectedDialog& expected) : expected_(expected) {}

  /// Waits for the dialog on screen, and for its first picture to settle.
  bool FindDialog() {
    if (!WaitFor([&] { return (window_ = probe_.ViewableWindow()) != 0; })) return false;
    std::vector<unsigned long> last;
    return WaitFor([&] {
      const auto now = IncomingEvents();
      const bool settled = !now.empty() && now == last;
      last = now;
      return settled;
    });
  }

  Window Dialog() const { return window_; }
  const XProbe& Probe() const { return probe_; }
  std::string Id() const { return std::to_string(window_); }

  void Click(std::string_view control) const {
    Run("xdotool mousemove --window " + Id() + " " + expected_.Middle(control) + " click 1");
  }
  void ClickThenKeys(std::string_view control, const std::string& keys) const {
    Run("xdotool mousemove --window " + Id() + " " + expected_.Middle(control) + " click 1 key " +
        keys);
  }

  /// Clicks Send until the Incoming Events box changes, as a person would
  /// click again: the dialog's listener binds on its own thread after
  /// Restart, so a first datagram may come before it listens. False when
  /// nothing showed within the deadlock limit.
  bool SendUntilShown() const {
    const auto before = IncomingEvents();
    const auto deadline = std::chrono::steady_clock::now() + DeadlockLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      Click("btnCheck");
      if (WaitFor([&] { return IncomingEvents() != before; }, std::chrono::seconds(1))) return true;
    }
    return false;
  }

  /// The Incoming Events box as it is drawn now.
  std::vector<unsigned long> IncomingEvents() const { return Looks("GroupBox2"); }

  /// A control as it is drawn now.
  std::vector<unsigned long> Looks(std::string_view control) const {
    const PlacedControl& place = expected_.Control(control);
    return probe_.Pixels(window_, place.left, place.top, place.width, place.height);
  }

  bool Screenshot(const std::string& path) const {
    return Run("import -window " + Id() + " " + path) == 0;
  }

 private:
  const ExpectedDialog& expected_;
  XProbe probe_;
  Window window_ = 0;
};
