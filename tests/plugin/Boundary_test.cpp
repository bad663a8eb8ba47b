// No exception crosses the entry points: an allocation failure anywhere in
// Open, Start, Stop, Setup or Close, or an exception on the listener's thread,
// becomes the error box, and the next Start listens again. Each entry point
// is run with its first allocation failing, then its second, and so on until
// it completes (as SQLite tests its own out-of-memory paths).
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ErrorBoxRecorder.h"
#include "FailingAllocator.h"
#include "FakeSetupView.h"
#include "Loopback.h"
#include "Plugin.h"
#include "TempDir.h"
#include "WaitUntil.h"
#include "talvex.h"

namespace {

using Texts = std::vector<std::string>;

class BoundaryTest : public testing::Test {
 protected:
  void SetUp() override {
    ErrorBoxRecorder::Install();
    FakeSetupView::User = nullptr;
    FakeSetupView::Available = true;
    port = UnpickedPort();
    dir.Write("udp.ini", "[Setup]\nPort=" + std::to_string(port) + "\n");
    OpenBesideTheSettings();
    ASSERT_EQ(ErrorBoxRecorder::Taken(), Texts{});
  }

  // Open as the export does it, then with the settings of this test: the
  // export's own udp.ini would lie beside the test program.
  void OpenBesideTheSettings() {
    Open(0, &host, 0);
    PluginOpen(&host, dir.File("udp.ini"));
  }

  void TearDown() override {
    Stop();
    Close();
    EXPECT_EQ(ErrorBoxRecorder::Taken(), Texts{});
  }

  // Runs `entry` with allocation `n` of this thread failing; false once it
  // completed before reaching it. The plug-in then reads this test's settings
  // again, whatever Open did.
  bool FailsAt(long n, const std::function<void()>& entry) {
    FailAllocation(n);
    entry();
    const bool failed = AllocationFailed();
    FailAllocation(-1);
    PluginOpen(&host, dir.File("udp.ini"));
    return failed;
  }

  // The plug-in listens and delivers again.
  void ExpectItListensAgain() {
    Start();
    ASSERT_TRUE(WaitUntil([&] {
      SendDatagram(port, "AGAIN,A");
      return Delivered() > 0;
    })) << "boxes: "
        << testing::PrintToString(ErrorBoxRecorder::Shown());
    Stop();
    std::lock_guard lock(deliveredMutex);
    delivered = 0;
  }

  static std::size_t Delivered() {
    std::lock_guard lock(deliveredMutex);
    return delivered;
  }

  static void Deliver(void*, const TEventMessage* record, int32_t) {
    if (std::string(record->EventType) == "THROW") throw std::bad_alloc();
    std::lock_guard lock(deliveredMutex);
    ++delivered;
  }

  // Each run of `entry` that failed shows one box with `box`, or none where
  // the failure was met inside and handled there; then Start works again.
  void EachAllocationFailureIsShownAndMended(const std::function<void()>& entry,
                                             const std::string& box) {
    long n = 0;
    for (; FailsAt(n, entry); ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
      const Texts shown = ErrorBoxRecorder::Taken();
      ASSERT_LE(shown.size(), 1u) << testing::PrintToString(shown);
      if (!shown.empty()) {
        EXPECT_EQ(shown.front(), box);
      }
      ExpectItListensAgain();
      ASSERT_EQ(ErrorBoxRecorder::Taken(), Texts{});
    }
    EXPECT_GT(n, 0) << "the entry point allocated nothing";
  }

  TempDir dir;
  std::int32_t port = 0;  // the one udp.ini names
  TalvexHost host{&Deliver, nullptr};
  static inline std::mutex deliveredMutex;
  static inline std::size_t delivered = 0;
};

struct AllocationCase {
  const char* name;
  bool startedFirst;  // the host had started the plug-in before the entry
  void (*entry)(TalvexHostHandle host);
  const char* box;
};

class AllocationFailureTest : public BoundaryTest,
                              public testing::WithParamInterface<AllocationCase> {};

TEST_P(AllocationFailureTest, EachIsShownAndMended) {
  if (GetParam().startedFirst) Start();
  EachAllocationFailureIsShownAndMended([this] { GetParam().entry(&host); }, GetParam().box);
}

INSTANTIATE_TEST_SUITE_P(
    EntryPoints, AllocationFailureTest,
    testing::Values(AllocationCase{"Open", false, [](TalvexHostHandle host) { Open(0, host, 0); },
                                   "Not enough memory to open the plug-in."},
                    AllocationCase{"Start", false, [](TalvexHostHandle) { Start(); },
                                   "Not enough memory to start the listener."},
                    AllocationCase{"Restart", false,
                                   [](TalvexHostHandle) {
                                     Start();
                                     Start();
                                   },
                                   "Not enough memory to start the listener."},
                    // Whatever failed inside the dialog, it closes, the plug-in listens
                    // for the host again as it did, and no dialog is left recorded as open.
                    AllocationCase{"Setup", true,
                                   [](TalvexHostHandle) {
                                     ::Setup();
                                     EXPECT_EQ(Plugin().SetupForm, nullptr);
                                   },
                                   "Not enough memory to show the setup dialog."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoundaryTest, StopAndCloseWithoutMemory) {
  long n = 0;
  for (; FailsAt(n,
                 [this] {
                   Start();
                   Stop();
                   Close();
                   Open(0, &host, 0);
                 });
       ++n) {
    ErrorBoxRecorder::Taken();
    ExpectItListensAgain();
  }
  EXPECT_GT(n, 0);
}

// An exception out of the handling of an event (a C++ host's Deliver) ends
// that listener with the box, not the host's process.
TEST_F(BoundaryTest, ExceptionInTheListenerThreadIsShown) {
  Start();
  EXPECT_TRUE(WaitUntil([&] {
    SendDatagram(port, "THROW,T");
    return !ErrorBoxRecorder::Shown().empty();
  }));
  EXPECT_EQ(ErrorBoxRecorder::Taken(), Texts{"Not enough memory to receive events."});
  ExpectItListensAgain();
}

}  // namespace
