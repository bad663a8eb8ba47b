// ListenerThread.h - the thread a listener runs on, and its owner's wait.
//
// posix/ListenerThread.cpp runs it on a POSIX thread; win32/ListenerThread.cpp
// on a Win32 thread whose waiters keep handling sent messages.
#pragma once

#include <functional>
#include <memory>

class ListenerThread {
 public:
  /// Whether the thread may wait for the host's thread (a listener that
  /// delivers events), or never does (the second reader).
  enum class Delivers { ToHost, Nothing };

  /// Runs `body` on a new thread; nullptr when the platform refuses.
  static std::unique_ptr<ListenerThread> Start(std::function<void()> body,
                                               Delivers delivers = Delivers::ToHost);

  /// Makes every later Start refuse (true) or work again (false), as a
  /// system out of threads would refuse; for tests.
  static void RefuseNewThreads(bool refuse);

  /// Destroyed on the thread itself, it lets the thread go on to its end
  /// alone; from anywhere else only once WaitForEnd has returned.
  virtual ~ListenerThread() = default;

  /// True when the thread waits for the caller, so that waiting for its end
  /// would wait for ever: it is the caller's own thread, or, on Windows, it
  /// is blocked delivering an event whose handling runs on the caller's
  /// thread right now.
  virtual bool WaitsForCaller() = 0;

  /// Returns once the thread has really ended: it runs nothing of ours any
  /// more. Several threads may wait at once. On Windows, for a thread that
  /// delivers to the host, the wait keeps handling messages sent to the
  /// caller's windows, so that a listener blocked in delivering an event to
  /// them can finish it; for one that never does, it handles nothing, so
  /// that no event's handling (and no entry point called there) runs
  /// inside the wait.
  virtual void WaitForEnd() = 0;

  /// True once the thread's body has returned, so that WaitForEnd returns
  /// at once (or after the system's own last steps of the thread).
  virtual bool HasEnded() = 0;

  /// For a thread nobody will wait for (Close made inside its own handling):
  /// it keeps the library that holds this code loaded until its very last
  /// instruction, then lets go of it there, so that a host may unload the
  /// library as soon as Close returned. Called on the thread itself, or
  /// while it waits for the caller; at most once.
  virtual void HoldLibraryUntilEnd() = 0;
};
