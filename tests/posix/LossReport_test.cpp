// The lines that tell of lost and refused datagrams come at most about once
// a second, on a clock the test sets, and at once when asked to. Off Windows
// a notice goes through the error box, where the recorder sees it.
#include "LossReport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ErrorBoxRecorder.h"

namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

std::chrono::steady_clock::time_point testNow{};
std::chrono::steady_clock::time_point TestClock() { return testNow; }

const std::uint32_t Refused = 0xC0A80105;  // 192.168.1.5

struct ThrottleCase {
  const char* name;
  // Counts `count` more of what the report tells, then tells if due or now.
  std::function<void(int count)> add;
  std::function<void()> tellIfDue;
  std::function<void()> tellNow;
  std::string (*line)(int count);
};

LossReport losses(&TestClock);
RefusedSenders refusals(&TestClock);
AllowedSenders onlyLoopback;

std::string LossLine(int count) {
  return std::to_string(count) + (count == 1 ? " datagram" : " datagrams") +
         " lost: the receive buffer was full while events were being handled.";
}

std::string RefusalLine(int count) {
  return std::to_string(count) + (count == 1 ? " datagram" : " datagrams") +
         " refused from senders not allowed (last from 192.168.1.5)";
}

class ThrottleTest : public testing::TestWithParam<ThrottleCase> {
 protected:
  void SetUp() override {
    std::string error;
    onlyLoopback = *AllowedSenders::Parse("127.0.0.1", error);
    ErrorBoxRecorder::Install();
    testNow = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Whatever an earlier case left untold, told and forgotten.
    GetParam().tellNow();
    testNow += std::chrono::hours(1);
    ErrorBoxRecorder::Taken();
  }
  void TearDown() override { SetErrorBox(nullptr); }

  // Adds `count` and tells if due at `at` after the start; what was shown.
  Lines AddAndTellAt(int count, milliseconds at) {
    testNow = start + at;
    GetParam().add(count);
    GetParam().tellIfDue();
    return ErrorBoxRecorder::Taken();
  }

  std::chrono::steady_clock::time_point start = {};
};

TEST_P(ThrottleTest, TellsAtMostOnceASecondAndAtOnceWhenAsked) {
  const ThrottleCase& row = GetParam();
  start = testNow;
  EXPECT_EQ(AddAndTellAt(1, milliseconds(0)), Lines{row.line(1)}) << "the first is told at once";
  EXPECT_EQ(AddAndTellAt(2, milliseconds(500)), Lines{});
  EXPECT_EQ(AddAndTellAt(3, milliseconds(999)), Lines{});
  EXPECT_EQ(AddAndTellAt(4, milliseconds(1000)), Lines{row.line(9)}) << "all counted meanwhile";
  EXPECT_EQ(AddAndTellAt(1, milliseconds(1001)), Lines{});
  testNow = start + milliseconds(1002);
  row.tellNow();
  EXPECT_EQ(ErrorBoxRecorder::Taken(), Lines{row.line(1)}) << "a stop tells what is left at once";
  EXPECT_EQ(AddAndTellAt(0, milliseconds(5000)), Lines{}) << "nothing counted, nothing told";
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ThrottleTest,
    testing::Values(ThrottleCase{"Losses",
                                 [](int count) {
                                   losses.Add(LossReport::Cause::ReceiveBufferFull,
                                              static_cast<std::uint64_t>(count));
                                 },
                                 [] { losses.TellIfDue(); }, [] { losses.TellNow(); }, &LossLine},
                    ThrottleCase{"Refusals",
                                 [](int count) {
                                   for (int i = 0; i < count; ++i)
                                     refusals.Heard(onlyLoopback, IpAddress::FromIPv4(Refused));
                                 },
                                 [] { refusals.TellIfDue(); }, [] { refusals.TellNow(); },
                                 &RefusalLine}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
