// DeliveryHost.cpp - the entry points' suite with a host that takes events
// through the delivery interface, on the plug-in's listener thread.
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "EntryPoints_test.h"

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

}  // namespace
