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

  /// Makes every later Start refuse (true) or work again (false), as a
  /// system out of threads would refuse; for tests.
  static void RefuseNewThreads(bool refuse);

  /// A thread nobody waited for: off Windows it is waited for here (unless
  /// it is the caller's own), so that a library's unload waits for it; on
  /// Windows it is only let go, since it holds the library itself until its
  /// very end.
  virtual ~ListenerThread() = default;

  /// True when the thread waits for the caller, so that waiting for its end
  /// would wait for ever: it is the caller's own thread, or, on Windows, it
  /// is blocked delivering an event whose handling runs on the caller's
  /// thread right now.
  virtual bool WaitsForCaller() = 0;

  /// Returns once the thread has really ended. On Windows the wait keeps
  /// handling messages sent to the caller's windows, so that a listener
  /// blocked in delivering an event to them can finish it.
  virtual void WaitForEnd() = 0;

  /// True once the thread's body has returned, so that WaitForEnd returns
  /// at once (or after the system's own last steps of the thread).
  virtual bool HasEnded() = 0;

  /// Links the threads that were stopped without a wait (Listener.cpp):
  /// a list that needs no allocation, so that no stop can fail half-way.
  std::unique_ptr<ListenerThread> NextStopped;
};
