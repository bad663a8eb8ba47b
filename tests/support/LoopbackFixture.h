// LoopbackFixture.h - real sockets on 127.0.0.1 for listener tests: a port,
// a sender, a recording handler and a recording error box.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ErrorBoxRecorder.h"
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
    ErrorBoxRecorder::Install();
    port = UnpickedPort();
  }

  void TearDown() override {
    SetErrorBox(nullptr);
    StopSocketLibrary();
  }

  void Send(const std::string& text) const { SendDatagram(port, text); }

  /// Waits until `count` events arrived (or a hang is evident); what arrived.
  static std::vector<std::string> WaitForEvents(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, DeadlockLimit, [&] { return events.size() >= count; });
    return events;
  }

  static std::vector<std::string> WaitForErrorBoxes(std::size_t count) {
    return ErrorBoxRecorder::WaitFor(count);
  }

  static std::vector<std::string> ErrorBoxes() { return ErrorBoxRecorder::Shown(); }

  static void ClearRecords() {
    std::lock_guard lock(mutex);
    events.clear();
  }

  // Where Send sends: free for code that reads its port from a file, until a
  // test puts the port its listener got in its place.
  std::int32_t port = 0;
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline std::vector<std::string> events;
};
