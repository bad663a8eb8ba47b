// ListenerThread.h - the thread a listener runs on, and its owner's wait.
//
// posix/ListenerThread.cpp runs it on std::thread; win32/ListenerThread.cpp
// on a Win32 thread whose owner keeps handling sent messages while it waits.
#pragma once

#include <functional>
#include <memory>

class ListenerThread {
 public:
  /// Runs `body` on a new thread; nullptr when the platform refuses.
  static std::unique_ptr<ListenerThread> Start(std::function<void()> body);

  /// Waited for or detached before it is destroyed.
  virtual ~ListenerThread() = default;

  /// True when called on the thread itself.
  virtual bool IsCurrent() const = 0;

  /// Returns once the thread has ended. On Windows the wait keeps handling
  /// messages sent to the caller's windows, so that a listener blocked in
  /// delivering an event to them can finish it.
  virtual void WaitForEnd() = 0;

  /// Lets the thread end by itself; nothing waits for it.
  virtual void Detach() = 0;

  /// True while the calling thread handles a message sent by another thread:
  /// on Windows, possibly by a listener that waits for the caller to return.
  static bool CallerIsHandlingSentMessage();
};
