// posix/DeliveryAlarm.cpp - the alarm as a timerfd, the stop as an eventfd.
#include "DeliveryAlarm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

class PosixDeliveryAlarm final : public DeliveryAlarm {
 public:
  PosixDeliveryAlarm(int timer, int ended) : timer_(timer), ended_(ended) {}
  ~PosixDeliveryAlarm() override {
    close(timer_);
    close(ended_);
  }
  PosixDeliveryAlarm(const PosixDeliveryAlarm&) = delete;
  PosixDeliveryAlarm& operator=(const PosixDeliveryAlarm&) = delete;

  void Set() override {
    const auto nanoseconds = std::chrono::nanoseconds(Patience).count();
    const itimerspec once{{0, 0}, {0, static_cast<long>(nanoseconds)}};
    timerfd_settime(timer_, 0, &once, nullptr);
  }

  void Clear() override {
    // Disarming also forgets a ring not read yet.
    const itimerspec off{};
    timerfd_settime(timer_, 0, &off, nullptr);
  }

  Woken WaitForRing() override {
    pollfd wanted[2] = {{ended_, POLLIN, 0}, {timer_, POLLIN, 0}};
    while (poll(wanted, 2, -1) < 0) {
      if (errno != EINTR) return Woken::Ended;  // cannot wait: end rather than spin
    }
    if (wanted[0].revents != 0) return Woken::Ended;
    std::uint64_t rings = 0;
    // Cleared since poll saw it: no harm, the reader looks and sleeps again.
    [[maybe_unused]] const auto read = ::read(timer_, &rings, sizeof rings);
    return Woken::Rang;
  }

  Woken WaitForDatagram(SocketHandle s, std::chrono::milliseconds limit) override {
    pollfd wanted[2] = {{ended_, POLLIN, 0}, {static_cast<int>(s), POLLIN, 0}};
    const int woken = poll(wanted, 2, static_cast<int>(limit.count()));
    if (wanted[0].revents != 0) return Woken::Ended;
    if (woken > 0) return Woken::Readable;
    return Woken::TimedOut;  // a signal too: the reader simply looks again
  }

  void End() override {
    const std::uint64_t one = 1;
    // The counter stays readable: every later wait returns at once.
    [[maybe_unused]] const auto written = write(ended_, &one, sizeof one);
  }

 private:
  const int timer_;
  const int ended_;
};

}  // namespace

std::unique_ptr<DeliveryAlarm> DeliveryAlarm::Create() {
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) return nullptr;
  const int ended = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended < 0) {
    close(timer);
    return nullptr;
  }
  return std::make_unique<PosixDeliveryAlarm>(timer, ended);
}

// A quick host's batch of 64 events takes well under this; a burst at half a
// million datagrams a second fills a stock receive buffer in about four times it.
const std::chrono::microseconds DeliveryAlarm::Patience{250};
