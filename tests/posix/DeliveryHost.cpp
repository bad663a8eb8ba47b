// DeliveryHost.cpp - the entry points' suite with a host that takes events
// through the delivery interface, on the plug-in's listener thread.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "EntryPoints_test.h"
#include "ErrorBoxRecorder.h"
#include "Loopback.h"
#include "Plugin.h"
#include "WaitUntil.h"
#include "udp.h"

namespace {

class DeliveryHost : public HostDriver {
 public:
  TalvexHostHandle Handle() override { return &host_; }

  // Woken by each delivery; anything else is looked at every millisecond.
  bool WaitUntil(const std::function<bool()>& done) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      std::unique_lock lock(mutex_);
      const std::size_t seen = events_.size();
      if (std::chrono::steady_clock::now() > deadline) return false;
      delivered_.wait_for(lock, std::chrono::milliseconds(1),
                          [&] { return events_.size() != seen; });
    }
    return true;
  }

  std::vector<std::string> Events() override {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::optional<std::size_t> OpenHandles() override {
    std::size_t count = 0;
    DIR* descriptors = opendir("/proc/self/fd");
    if (!descriptors) return std::nullopt;
    while (readdir(descriptors)) ++count;
    closedir(descriptors);
    return count;
  }

 private:
  static void Deliver(void* context, const TEventMessage* record, int32_t param) {
    auto& self = *static_cast<DeliveryHost*>(context);
    if (self.OnEvent) self.OnEvent(DescribeRecord(*record, param));
    // Read after OnEvent: the record must outlive whatever the host did there.
    const std::string event = DescribeRecord(*record, param);
    std::lock_guard lock(self.mutex_);
    self.events_.push_back(event);
    self.delivered_.notify_all();
  }

  const TalvexHost host_{&Deliver, this};
  std::mutex mutex_;
  std::condition_variable delivered_;
  std::vector<std::string> events_;
};

std::unique_ptr<HostDriver> MakeDeliveryHost() { return std::make_unique<DeliveryHost>(); }

INSTANTIATE_TEST_SUITE_P(DeliveryInterface, EntryPointsTest, testing::Values(&MakeDeliveryHost),
                         [](const auto&) { return std::string("Deliver"); });

class DeliveryEntryPointsTest : public EntryPointsTest {
 protected:
  void ExpectBacklogDiscardedBy(void (*end)());
};

// With AllowedSenders=127.0.0.1 a sender on 127.0.0.2 is refused before its
// text is parsed, and told; one on 127.0.0.1 is heard.
TEST_P(DeliveryEntryPointsTest, OnlyAllowedSendersAreHeard) {
  WriteSettings("Port=0\nBoundIP=127.0.0.1\nAllowedSenders=127.0.0.1\n");
  StartListening();
  SendDatagramFrom("127.0.0.2", port, "NOT,HEARD");
  SendDatagramFrom("127.0.0.2", port, "NOR,THIS");
  SendMarkerAndWait();
  PluginStop();  // tells what was refused at once
  EXPECT_EQ(host->Events(), Events{"MARK|END|0|"});
  // The first refusal is told at once, the next within a second or at Stop.
  const Events told = ErrorBoxRecorder::Taken();
  std::size_t refused = 0;
  for (const std::string& line : told) {
    const std::size_t number = std::stoul(line);
    refused += number;
    EXPECT_EQ(line, std::to_string(number) + (number == 1 ? " datagram" : " datagrams") +
                        " refused from senders not allowed (last from 127.0.0.2)");
  }
  EXPECT_EQ(refused, 2u) << testing::PrintToString(told);
}

// The host's thread ends the listening with `end` while the listener is held
// inside the handling of HOLD and datagrams wait behind it; the handling is
// let go only once the listener was retired. None of those waiting is
// delivered then or after the next Start.
void DeliveryEntryPointsTest::ExpectBacklogDiscardedBy(void (*end)()) {
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  host->OnEvent = [&](const std::string& event) {
    if (event.rfind("HOLD|", 0) != 0) return;
    held = true;
    WaitUntil([&] { return release.load(); });
  };
  StartListening();
  SendDatagram(port, "HOLD,H");
  ASSERT_TRUE(host->WaitUntil([&] { return held.load(); }));
  for (int i = 0; i < 5; ++i) SendDatagram(port, "QUEUED," + std::to_string(i));
  // Into the backlog, which its second reader fills while the host is busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread hostThread(end);
  const bool retired = WaitUntil([] { return !CurrentListener().Exists; });
  release = true;
  hostThread.join();
  ASSERT_TRUE(retired) << "the listener was never retired";
  EXPECT_EQ(host->Events(), Events{"HOLD|H|0|"});
}

TEST_P(DeliveryEntryPointsTest, StopFromTheHostsThreadDiscardsTheBacklog) {
  ExpectBacklogDiscardedBy(&PluginStop);
  StartListening();
  SendMarkerAndWait();
  EXPECT_EQ(host->Events(), (Events{"HOLD|H|0|", "MARK|END|0|"}));
}

TEST_P(DeliveryEntryPointsTest, CloseDiscardsTheBacklog) {
  ExpectBacklogDiscardedBy(&PluginClose);
  PluginOpen(host->Handle(), dir.File("udp.ini"));
  StartListening();
  SendMarkerAndWait();
  EXPECT_EQ(host->Events(), (Events{"HOLD|H|0|", "MARK|END|0|"}));
}

INSTANTIATE_TEST_SUITE_P(DeliveryInterface, DeliveryEntryPointsTest,
                         testing::Values(&MakeDeliveryHost),
                         [](const auto&) { return std::string("Deliver"); });

}  // namespace
