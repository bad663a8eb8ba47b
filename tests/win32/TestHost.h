// TestHost.h - what the Windows tests share: a real window that records the
// events sent to it, the error box recorder installed before any test runs.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "ErrorBoxRecorder.h"
#include "Loopback.h"
#include "talvex.h"
#include "udp.h"

/// A message-only window, the host as the plug-in sees it. Each
/// WM_PLUGINEVENT it handles becomes one line: "TYPE|ID|lParam|ext", with a
/// remark when the record lacks its signature.
class RecordingWindow {
 public:
  RecordingWindow();
  ~RecordingWindow();
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  HWND Handle() const { return window_; }
  const std::vector<std::string>& Events() const { return events_; }

  /// Runs inside the window procedure before each event is recorded, with
  /// the event's text, so a test can call the plug-in from there as a host may.
  std::function<void(const std::string& event)> OnEvent;

  /// Handles this thread's messages until `done` holds; false when it still
  /// does not after a time generous enough to mean a deadlock.
  static bool PumpUntil(const std::function<bool()>& done);

  /// Handles the messages already waiting, none that come later.
  static void PumpWaiting();

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND window_ = nullptr;
  std::vector<std::string> events_;
};

/// The folder the running program lies in, with its trailing backslash.
std::string ProgramFolder();
