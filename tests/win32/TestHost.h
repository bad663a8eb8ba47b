// TestHost.h - what the Windows tests share: a recorder behind the error box
// seam, a real window that records the events sent to it, loopback helpers.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Loopback.h"
#include "talvex.h"
#include "udp.h"

/// The text of every error box shown. Installed before
/// any test runs, so that no test ever shows a real box.
class ErrorBoxes {
 public:
  static std::vector<std::string> Taken();  // and forgets them
  static void Record(std::string_view text);

 private:
  static inline std::mutex mutex_;
  static inline std::vector<std::string> shown_;
};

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

  /// Runs inside the window procedure before each event is recorded, so a
  /// test can call the plug-in from there as a host may.
  std::function<void()> OnEvent;

  /// Handles this thread's messages until `done` holds; false when it still
  /// does not after a time generous enough to mean a deadlock.
  static bool PumpUntil(const std::function<bool()>& done);

  /// Handles the messages already waiting, none that come later.
  static void PumpWaiting();

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Record(const TEventMessage& record, LPARAM param);

  HWND window_ = nullptr;
  std::vector<std::string> events_;
};

/// The folder the running program lies in, with its trailing backslash.
std::string ProgramFolder();
