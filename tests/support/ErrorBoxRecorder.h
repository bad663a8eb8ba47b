// ErrorBoxRecorder.h - the tests' error box: records each text instead of
// showing a box nobody would dismiss, and lets a test wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ErrorBox.h"

class ErrorBoxRecorder {
 public:
  /// Only a hang takes this long.
  static constexpr auto DeadlockLimit = std::chrono::seconds(30);

  /// Takes the place of the platform's box, forgetting earlier texts.
  static void Install() {
    Taken();
    SetErrorBox(&Record);
  }

  /// The box itself; safe on any thread, as ShowError is.
  static void Record(std::string_view text) {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(text);
    changed_.notify_all();
  }

  /// Every text shown since the last call; forgets them.
  static std::vector<std::string> Taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(shown_, {});
  }

  /// Every text shown so far.
  static std::vector<std::string> Shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  /// Waits until `count` texts were shown (or a hang is evident); them all.
  static std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, DeadlockLimit, [&] { return shown_.size() >= count; });
    return shown_;
  }

 private:
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline std::vector<std::string> shown_;
};
