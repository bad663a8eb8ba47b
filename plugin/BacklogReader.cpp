// BacklogReader.cpp - watching the listener's deliveries, reading meanwhile.
#include "BacklogReader.h"

#include <array>
#include <chrono>
#include <thread>

#include "Boundary.h"

namespace {

// Quiet this long and the reader rests until datagrams come again.
constexpr auto RestAfter = std::chrono::seconds(1);

// How soon the reader looks again when it found a delivery begun.
constexpr auto SecondLook = std::chrono::microseconds(100);

// How long one wait for the socket lasts while the host is busy: it bounds
// how late the reader sees that the delivery ended when nothing arrives.
constexpr int ReadingWaitMilliseconds = 10;

// While a burst flows, waking for each datagram costs more than reading one:
// the reader lets this long pass after a read that found some, so the next
// read takes a batch. The stock receive buffer holds about half a
// millisecond of a fast sender's datagrams.
constexpr auto GatherWhileFlowing = std::chrono::microseconds(100);

}  // namespace

BacklogReader::BacklogReader(const Shared& shared)
    : shared_(shared), receiver_(DatagramReceiver::Create()) {}

bool BacklogReader::Start() {
  if (!receiver_) return false;
  // It never waits for the host: stopping it waits plainly, and no event is
  // handled meanwhile while the listener's state is half changed.
  thread_ = ListenerThread::Start([this] { RunGuarded("read datagrams ahead", [this] { Run(); }); },
                                  ListenerThread::Delivers::Nothing);
  return thread_ != nullptr;
}

void BacklogReader::Stop() {
  if (!thread_ || stopped_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  woken_.notify_all();
  thread_->WaitForEnd();
}

void BacklogReader::Run() {
  std::uint64_t seen = shared_.deliveries.load();
  auto lastChange = std::chrono::steady_clock::now();
  auto wait = ListenerThread::ShortestWait;
  while (!shared_.ending.load() && Pause(wait)) {
    const std::uint64_t now = shared_.deliveries.load();
    // Inside the same delivery since the last look: the host is busy.
    if (now % 2 == 1 && now == seen) ReadDuring(now);
    // A delivery begun since the last look may be a long one: look again
    // soon. A quick host is rarely caught inside one, so this costs it little.
    wait = now % 2 == 1 && now != seen ? SecondLook : ListenerThread::ShortestWait;
    if (now != seen) {
      seen = now;
      lastChange = std::chrono::steady_clock::now();
    } else if (now % 2 == 0 && std::chrono::steady_clock::now() - lastChange > RestAfter) {
      Rest();
      // Woken by the delivery that ended the rest: the first look is soon.
      seen = shared_.deliveries.load();
      lastChange = std::chrono::steady_clock::now();
      wait = seen % 2 == 1 ? SecondLook : ListenerThread::ShortestWait;
    }
  }
}

void BacklogReader::ReadDuring(std::uint64_t delivery) {
  std::array<Datagram, DatagramReceiver::MaxBatch> batch;
  for (;;) {
    const Taken taken = TakeQueued(delivery, batch);
    if (taken == Taken::DeliveryOver) return;
    if (taken == Taken::Some) {
      std::this_thread::sleep_for(GatherWhileFlowing);
    } else {
      // Something came, or the wait ran out: look again either way.
      receiver_->WaitQueued(shared_.socket, ReadingWaitMilliseconds);
    }
    if (shared_.ending.load() || Stopping()) return;
  }
}

BacklogReader::Taken BacklogReader::TakeQueued(std::uint64_t delivery, std::span<Datagram> batch) {
  std::lock_guard lock(shared_.reads);
  // The listener may have finished and be about to read itself.
  if (shared_.deliveries.load() != delivery) return Taken::DeliveryOver;
  Taken taken = Taken::None;
  for (;;) {
    const int received = receiver_->ReceiveQueued(shared_.socket, batch);
    if (received <= 0) return taken;
    taken = Taken::Some;
    // Refused senders take no room in the backlog.
    std::size_t heard = 0;
    for (const Datagram& datagram : batch.first(static_cast<std::size_t>(received))) {
      if (shared_.refused.Heard(shared_.allowed, datagram.Source)) batch[heard++] = datagram;
    }
    shared_.backlog.Add(batch.first(heard));
    if (static_cast<std::size_t>(received) < batch.size()) return taken;
  }
}

bool BacklogReader::Stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool BacklogReader::Pause(std::chrono::microseconds wait) {
  std::unique_lock lock(mutex_);
  return !woken_.wait_for(lock, wait, [this] { return stopping_; });
}

void BacklogReader::Rest() {
  std::unique_lock lock(mutex_);
  resting_.store(true);
  woken_.wait(lock, [this] { return !resting_.load() || stopping_; });
}

void BacklogReader::WakeFromRest() {
  {
    std::lock_guard lock(mutex_);
    resting_.store(false);
  }
  woken_.notify_all();
}
