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

  // Starts a listener on `port` whose host holds the first event.
  void StartHoldingListener() {
    held = released = false;
    listener = new TUdpListener();
    listener->Port = port;
    listener->BoundIP = "127.0.0.1";
    listener->OnEvent = &HoldFirst;
    ASSERT_TRUE(listener->Resume());
    HoldTheListener();
  }

  // Sends three times what the receive buffer holds while the host holds
  // its event; the number sent.
  int SendBurstPastTheBuffer() const {
    // Each datagram takes several hundred bytes of the buffer.
    const int burst = 3 * listener->ReceiveBufferBytes() / 256;
    SocketHandle sender = InvalidSocket;
    EXPECT_EQ(CreateUdpSocket(sender), 0);
    for (int i = 0; i < burst; ++i) EXPECT_EQ(SendUdpText(sender, "127.0.0.1", port, "B,1"), 3);
    CloseUdpSocket(sender);
    return burst;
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
  // The buffer is full until the listener drained it: END until one comes
  // through, then FIN, which arrives after every END and carries the
  // kernel's final drop count.
  int ends = 0;
  const auto drained = std::chrono::steady_clock::now() + DeadlockLimit;
  do {
    Send("END,E");
    ++ends;
  } while (WaitForLastFor("END|E|0|", std::chrono::milliseconds(20)) != "END|E|0|" &&
           std::chrono::steady_clock::now() < drained);
  Send("FIN,F");
  ASSERT_EQ(WaitForLastFor("FIN|F|0|", DeadlockLimit), "FIN|F|0|");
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
// once the receive waited in vain, with the kernel's exact number.
TEST_F(OverflowTest, LossesAtTheEndOfABurstAreToldWithoutALaterDatagram) {
  StartHoldingListener();
  SendBurstPastTheBuffer();
  const std::uint64_t dropped = KernelDrops(port);
  ASSERT_GT(dropped, 0u) << "nothing was dropped: the burst fitted";
  Release();
  const auto deadline = std::chrono::steady_clock::now() + DeadlockLimit;
  while (ReportedLosses() < dropped && std::chrono::steady_clock::now() < deadline) {
    WaitForErrorBoxes(ErrorBoxes().size() + 1);
  }
  EXPECT_EQ(ReportedLosses(), dropped) << testing::PrintToString(ErrorBoxes());
}

// A stop right after the burst tells the losses before it returns.
TEST_F(OverflowTest, LossesAreToldAtTheStop) {
  StartHoldingListener();
  SendBurstPastTheBuffer();
  const std::uint64_t dropped = KernelDrops(port);
  ASSERT_GT(dropped, 0u) << "nothing was dropped: the burst fitted";
  Release();
  std::exchange(listener, nullptr)->StopAndFree();
  EXPECT_EQ(ReportedLosses(), dropped) << testing::PrintToString(ErrorBoxes());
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
