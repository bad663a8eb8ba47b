// Datagrams the kernel drops while the host holds an event are counted and
// told, and the receive buffer is as large as the process may make it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "Listener.h"
#include "LoopbackFixture.h"

namespace {

class OverflowTest : public LoopbackFixture {
 protected:
  // The host: holds the first event until released, records every event.
  static void HoldFirst(std::string_view type, std::string_view id, std::int32_t param,
                        const TExtParams& ext) {
    std::unique_lock lock(holdMutex);
    if (!held) {
      held = true;
      holdChanged.notify_all();
      holdChanged.wait(lock, [] { return released; });
    }
    lock.unlock();
    RecordEvent(type, id, param, ext);
  }

  void TearDown() override {
    Release();
    if (listener) listener->StopAndFree();
    LoopbackFixture::TearDown();
  }

  static void Release() {
    std::lock_guard lock(holdMutex);
    released = true;
    holdChanged.notify_all();
  }

  // Sends HOLD until the host holds it; the listener then receives nothing.
  void HoldTheListener() {
    const auto deadline = std::chrono::steady_clock::now() + DeadlockLimit;
    std::unique_lock lock(holdMutex);
    while (!held && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      Send("HOLD,H");
      lock.lock();
      holdChanged.wait_for(lock, std::chrono::milliseconds(20), [] { return held; });
    }
    ASSERT_TRUE(held) << "the listener never delivered";
  }

  // Waits until `event` is the last one delivered; the last one delivered.
  template <typename Duration>
  static std::string WaitForLastFor(const std::string& event, Duration limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return !events.empty() && events.back() == event; });
    return events.empty() ? "(nothing)" : events.back();
  }

  // The sum of the numbers the loss reports give.
  static std::uint64_t ReportedLosses() {
    std::uint64_t lost = 0;
    for (const std::string& box : ErrorBoxes()) lost += std::stoull(box);
    return lost;
  }

  // Starts a listener on `port` whose host holds the first event. Without
  // a backlog a burst waits in the system's receive buffer alone.
  void StartHoldingListener(std::size_t backlogLimit = 0) {
    held = released = false;
    listener = new TUdpListener();
    listener->Port = port;
    listener->BoundIP = "127.0.0.1";
    listener->OnEvent = &HoldFirst;
    listener->BacklogLimit = backlogLimit;
    ASSERT_TRUE(listener->Resume());
    HoldTheListener();
  }

  // Sends three times what the receive buffer holds while the host holds
  // its event; the number sent.
  int SendBurstPastTheBuffer() const {
    // Each datagram takes several hundred bytes of the buffer.
    const int burst = 3 * listener->ReceiveBufferBytes() / 256;
    SendNumbered(burst, [](int) { return std::string("B,1"); });
    return burst;
  }

  // Holds the host with no backlog and sends a burst past the receive
  // buffer; how many datagrams the kernel dropped.
  std::uint64_t OverflowTheReceiveBuffer() {
    StartHoldingListener();
    SendBurstPastTheBuffer();
    return KernelDrops(port);
  }

  // Sends `count` datagrams, the text of each made from its number.
  template <typename Text>
  void SendNumbered(int count, Text text) const {
    SocketHandle sender = InvalidSocket;
    ASSERT_EQ(CreateUdpSocket(sender), 0);
    for (int i = 0; i < count; ++i) {
      const std::string datagram = text(i);
      ASSERT_EQ(SendUdpText(sender, "127.0.0.1", port, datagram),
                static_cast<int>(datagram.size()));
    }
    CloseUdpSocket(sender);
  }

  // END until one comes through, then FIN, which arrives after every END:
  // whatever was sent before has then been handled or dropped. How many ENDs
  // were sent (those that did not come through were dropped too).
  int SendMarkersUntilThrough() const {
    int ends = 0;
    const auto drained = std::chrono::steady_clock::now() + DeadlockLimit;
    do {
      Send("END,E");
      ++ends;
    } while (WaitForLastFor("END|E|0|", std::chrono::milliseconds(20)) != "END|E|0|" &&
             std::chrono::steady_clock::now() < drained);
    Send("FIN,F");
    EXPECT_EQ(WaitForLastFor("FIN|F|0|", DeadlockLimit), "FIN|F|0|");
    return ends;
  }

  // The losses told for one cause: the sum of the lines that end in `why`.
  static std::uint64_t ReportedLossesFor(const std::string& why) {
    std::uint64_t lost = 0;
    for (const std::string& box : ErrorBoxes()) {
      if (box.size() >= why.size() && box.compare(box.size() - why.size(), why.size(), why) == 0)
        lost += std::stoull(box);
    }
    return lost;
  }

  // The kernel's own count of datagrams it dropped on the socket bound to
  // `port`, from /proc/net/udp, whose last column it is.
  static std::uint64_t KernelDrops(std::int32_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    char local[32];
    std::snprintf(local, sizeof local, ":%04X ", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
      const std::size_t at = line.find(local);
      if (at == std::string::npos || at > line.find(" 00000000:")) continue;
      std::istringstream fields(line);
      std::string field;
      std::string last;
      while (fields >> field) last = field;
      return std::stoull(last);
    }
    ADD_FAILURE() << "no socket on port " << port << " in /proc/net/udp";
    return 0;
  }

  TUdpListener* listener = nullptr;
  static inline std::mutex holdMutex;
  static inline std::condition_variable holdChanged;
  static inline bool held = false;
  static inline bool released = false;
};

std::size_t Count(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

TEST_F(OverflowTest, LossesWhileTheHostHoldsAnEventAreReportedWithTheirNumber) {
  StartHoldingListener();
  const int burst = SendBurstPastTheBuffer();
  Release();
  // The buffer is full until the listener drained it; FIN carries the
  // kernel's final drop count.
  const int ends = SendMarkersUntilThrough();
  const std::vector<std::string> arrived = WaitForEvents(0);
  const auto delivered = Count(arrived, "B|1|0|") + Count(arrived, "END|E|0|");
  const auto lost = static_cast<std::uint64_t>(burst + ends) - delivered;
  ASSERT_GT(lost, 0u) << "nothing was dropped: the burst fitted";

  const auto deadline = std::chrono::steady_clock::now() + DeadlockLimit;
  while (ReportedLosses() < lost && std::chrono::steady_clock::now() < deadline) {
    WaitForErrorBoxes(ErrorBoxes().size() + 1);
  }
  EXPECT_EQ(ReportedLosses(), lost) << testing::PrintToString(ErrorBoxes());
  ASSERT_FALSE(ErrorBoxes().empty());
  const std::string first = ErrorBoxes().front();
  EXPECT_EQ(first.substr(first.find(' ')),
            " datagrams lost: the receive buffer was full while events were being handled.")
      << "burst " << burst << ", END " << ends << ", delivered " << delivered;
}

// A burst after which nothing more comes: the loss is told all the same,
// with the kernel's exact number, once the receive waited in vain, or before
// a stop right after the burst returns.
enum class LossTrigger { QuietReceive, Stop };

struct TriggerCase {
  const char* name;
  LossTrigger trigger;
};

class LossTriggerTest : public OverflowTest, public testing::WithParamInterface<TriggerCase> {};

TEST_P(LossTriggerTest, LossesAtTheEndOfABurstAreToldWithTheirNumber) {
  const std::uint64_t dropped = OverflowTheReceiveBuffer();
  ASSERT_GT(dropped, 0u) << "nothing was dropped: the burst fitted";
  Release();
  if (GetParam().trigger == LossTrigger::Stop) {
    std::exchange(listener, nullptr)->StopAndFree();
  } else {
    const auto deadline = std::chrono::steady_clock::now() + DeadlockLimit;
    while (ReportedLosses() < dropped && std::chrono::steady_clock::now() < deadline) {
      WaitForErrorBoxes(ErrorBoxes().size() + 1);
    }
  }
  EXPECT_EQ(ReportedLosses(), dropped) << testing::PrintToString(ErrorBoxes());
}

INSTANTIATE_TEST_SUITE_P(Triggers, LossTriggerTest,
                         testing::Values(TriggerCase{"QuietReceive", LossTrigger::QuietReceive},
                                         TriggerCase{"Stop", LossTrigger::Stop}),
                         [](const auto& info) { return std::string(info.param.name); });

// A text of 57 bytes that carries its number, as the usual example does.
std::string Numbered(int number) {
  char text[64];
  std::snprintf(text, sizeof text, "TEST,%06d,1,'Testing','Extended','Parameters',2147483647",
                number);
  return text;
}

// With the receive buffer a stock system grants an unprivileged process, a
// burst many times its size waits in the listener's backlog while the host
// holds an event, and then comes in order; whatever the backlog could not
// save (on a machine too busy to let its reader run) is told, never lost
// silently. How many it saves at which rate, talvex-bench measures.
TEST_F(OverflowTest, BacklogKeepsABurstPastTheBufferInOrder) {
  held = released = false;
  listener = new TUdpListener();
  listener->Port = port;
  listener->BoundIP = "127.0.0.1";
  listener->OnEvent = &HoldFirst;
  listener->ReceiveBufferWanted = 212992;  // Debian's net.core.rmem_max
  ASSERT_TRUE(listener->Resume());
  HoldTheListener();
  constexpr int Burst = 5000;
  SendNumbered(Burst, &Numbered);
  Release();
  const int ends = SendMarkersUntilThrough();
  const std::size_t peak = listener->BacklogPeakBytes();
  std::exchange(listener, nullptr)->StopAndFree();  // tells what is left to tell
  std::vector<std::string> burst = WaitForEvents(0);
  const std::size_t endsThrough = Count(burst, "END|E|0|");
  std::erase_if(burst, [](const std::string& event) { return event.rfind("TEST|", 0) != 0; });
  EXPECT_TRUE(std::is_sorted(burst.begin(), burst.end())) << testing::PrintToString(burst);
  EXPECT_EQ(std::adjacent_find(burst.begin(), burst.end()), burst.end()) << "one came twice";
  // Every datagram came or was told lost, the markers that did not come too.
  EXPECT_EQ(burst.size() + endsThrough + ReportedLosses(), static_cast<std::size_t>(Burst + ends))
      << testing::PrintToString(ErrorBoxes());
  EXPECT_GT(peak, static_cast<std::size_t>(0)) << "the backlog kept nothing";
}

// A backlog smaller than the burst: what does not fit is dropped and told
// as such, while the host still holds its event (the listener's own thread
// is inside that handling), and with the exact number in all.
TEST_F(OverflowTest, FullBacklogIsToldWhileTheHostHoldsAnEventWithItsNumber) {
  StartHoldingListener(16 * 1024);
  constexpr int Burst = 3000;
  SendNumbered(Burst, &Numbered);
  const std::uint64_t systemDropped = KernelDrops(port);
  const std::vector<std::string> toldWhileHeld = WaitForErrorBoxes(1);
  ASSERT_FALSE(toldWhileHeld.empty()) << "no loss told while the host held its event";
  EXPECT_NE(toldWhileHeld.front().find(" lost: "), std::string::npos) << toldWhileHeld.front();
  Release();
  const int ends = SendMarkersUntilThrough();
  std::exchange(listener, nullptr)->StopAndFree();  // tells what is left to tell
  const std::vector<std::string> arrived = WaitForEvents(0);
  const auto endsLost = static_cast<std::uint64_t>(ends) - Count(arrived, "END|E|0|");
  const auto delivered = static_cast<std::uint64_t>(
      std::count_if(arrived.begin(), arrived.end(),
                    [](const std::string& e) { return e.rfind("TEST|", 0) == 0; }));
  ASSERT_LT(delivered, static_cast<std::uint64_t>(Burst)) << "the burst fitted";
  // The markers may be lost either way too.
  const std::uint64_t queueFull =
      ReportedLossesFor("the queue of datagrams waiting for the host was full (64 MiB).");
  const std::uint64_t bufferFull =
      ReportedLossesFor("the receive buffer was full while events were being handled.");
  EXPECT_EQ(queueFull + bufferFull, Burst - delivered + endsLost)
      << testing::PrintToString(ErrorBoxes());
  EXPECT_GE(bufferFull, systemDropped) << "the burst's own drops by the system";
  EXPECT_GT(queueFull, 0u);
}

// The host stops the listener from inside its handling while a backlog waits:
// nothing of the backlog comes after the stop.
TEST_F(OverflowTest, StopInsideTheHandlingDropsTheBacklog) {
  static TUdpListener* stopping = nullptr;
  static int handled = 0;
  handled = 0;
  held = released = false;
  listener = new TUdpListener();
  listener->Port = port;
  listener->BoundIP = "127.0.0.1";
  listener->OnEvent = [](std::string_view type, std::string_view id, std::int32_t param,
                         const TExtParams& ext) {
    // Stopped before the tenth is recorded: once it is, the stop is done.
    if (++handled == 10) std::exchange(stopping, nullptr)->StopAndFree();
    HoldFirst(type, id, param, ext);
  };
  stopping = listener;
  ASSERT_TRUE(listener->Resume());
  HoldTheListener();
  SendNumbered(2000, &Numbered);
  listener = nullptr;  // the handling frees it
  Release();
  ASSERT_EQ(WaitForEvents(10).size(), 10u);
  TUdpListener::WaitForAllEnded();  // its thread has ended: nothing more can come
  EXPECT_EQ(WaitForEvents(0).size(), 10u);
}

// Where the process holds the privilege, the request is granted past the
// system's cap (the kernel reports twice what was granted).
TEST(ReceiveBufferTest, PrivilegedRequestGoesPastTheSystemCap) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the privilege root has";
  int cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  ASSERT_GT(cap, 0);
  SocketHandle s = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(s), 0);
  const int request = 2 * cap + 4096;
  EXPECT_EQ(RequestReceiveBuffer(s, request), 2 * request);
  CloseUdpSocket(s);
}

}  // namespace
