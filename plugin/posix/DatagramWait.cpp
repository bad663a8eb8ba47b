// posix/DatagramWait.cpp - poll on the socket, and an eventfd for the stop.
#include "DatagramWait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace {

class PosixDatagramWait final : public DatagramWait {
 public:
  explicit PosixDatagramWait(int ended) : ended_(ended) {}
  ~PosixDatagramWait() override { close(ended_); }
  PosixDatagramWait(const PosixDatagramWait&) = delete;
  PosixDatagramWait& operator=(const PosixDatagramWait&) = delete;

  Woken ForDatagram(SocketHandle s, std::chrono::milliseconds limit) override {
    pollfd wanted[2] = {{ended_, POLLIN, 0}, {static_cast<int>(s), POLLIN, 0}};
    const int woken = poll(wanted, 2, static_cast<int>(limit.count()));
    if (wanted[0].revents != 0) return Woken::Ended;
    // A signal counts as the time running out: the reader simply looks again.
    return woken > 0 ? Woken::Readable : Woken::TimedOut;
  }

  void End() override {
    const std::uint64_t one = 1;
    // The counter stays readable: every later wait returns at once.
    [[maybe_unused]] const auto written = write(ended_, &one, sizeof one);
  }

 private:
  const int ended_;
};

}  // namespace

std::unique_ptr<DatagramWait> DatagramWait::Create() {
  const int ended = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended < 0) return nullptr;
  return std::make_unique<PosixDatagramWait>(ended);
}

// A burst at half a million datagrams a second fills a stock receive buffer
// (some 500 of them) in a millisecond: look twice as often. More often costs
// a host's events time, for the wake-ups.
const std::chrono::microseconds DatagramWait::ShortestWait{500};
