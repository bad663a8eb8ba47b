// LoopbackFixture.h - real sockets on 127.0.0.1 for listener tests: a free
// port per test, a sender, a recording handler and a recording error box.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ErrorBox.h"
#include "EventRecorder.h"
#include "Loopback.h"
#include "udp.h"

class LoopbackFixture : public testing::Test {
 public:
  /// The handler: records each event as "TYPE|ID|param|ext".
  static void RecordEvent(std::string_view type, std::string_view id, std::int32_t param,
                          const TExtParams& ext) {
    std::lock_guard lock(mutex);
    events.push_back(DescribeEvent(type, id, param, ext));
    changed.notify_all();
  }

 protected:
  static constexpr auto DeadlockLimit = std::chrono::seconds(10);  // only a hang takes this long

  void SetUp() override {
    ASSERT_EQ(StartSocketLibrary(), 0);
    ClearRecords();
    SetErrorBox(&RecordErrorBox);
    port = FreeLoopbackPort();
  }

  void TearDown() override {
    SetErrorBox(nullptr);
    StopSocketLibrary();
  }

  void Send(const std::string& text) const { SendDatagram(port, text); }

  static void RecordErrorBox(std::string_view text) {
    std::lock_guard lock(mutex);
    errorBoxes.emplace_back(text);
    changed.notify_all();
  }

  /// Waits until `count` events arrived (or a hang is evident); what arrived.
  static std::vector<std::string> WaitForEvents(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, DeadlockLimit, [&] { return events.size() >= count; });
    return events;
  }

  static std::vector<std::string> WaitForErrorBoxes(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, DeadlockLimit, [&] { return errorBoxes.size() >= count; });
    return errorBoxes;
  }

  static std::vector<std::string> ErrorBoxes() {
    std::lock_guard lock(mutex);
    return errorBoxes;
  }

  static void ClearRecords() {
    std::lock_guard lock(mutex);
    events.clear();
    errorBoxes.clear();
  }

  std::int32_t port = 0;
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline std::vector<std::string> events;
  static inline std::vector<std::string> errorBoxes;
};
