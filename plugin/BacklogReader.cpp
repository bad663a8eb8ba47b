// BacklogReader.cpp - resting, watching the listener's deliveries, reading meanwhile.
#include "BacklogReader.h"

#include <algorithm>

#include "Boundary.h"

namespace {

using Clock = std::chrono::steady_clock;

// How soon the reader looks again when it found a delivery begun: one still
// in hand then has lasted longer than a quick host's.
constexpr auto SecondLook = std::chrono::microseconds(100);

// A rest shorter than this means events come often: the reader then keeps
// watching between them for KeepWatching, rather than being woken for each.
constexpr auto FrequentIfRestShorterThan = std::chrono::milliseconds(10);
constexpr auto KeepWatching = std::chrono::milliseconds(50);

// After this long without a datagram the reader stops looking and waits on
// the socket: during a burst, waking for each datagram would cost more than
// reading them (and a short sleep on a busy machine may last milliseconds,
// while a stock receive buffer holds about one), so it reads without pause.
constexpr auto QuietBeforeWaiting = std::chrono::milliseconds(2);

// The longest wait on a quiet socket: losses counted meanwhile are told
// within about a second of the last datagram, however long the handling.
constexpr auto TellingWait = std::chrono::milliseconds(1000);

}  // namespace

BacklogReader::BacklogReader(const Shared& shared)
    : shared_(shared), receiver_(DatagramReceiver::Create()), wait_(DatagramWait::Create()) {}

bool BacklogReader::Start() {
  if (!receiver_ || !wait_) return false;
  // Counted here, on the listener's thread before it delivers: a delivery
  // begun before the new thread first looks must still count as new to it.
  const std::uint64_t seen = shared_.deliveries.load();
  // It never waits for the host: stopping it waits plainly, and no event is
  // handled meanwhile while the listener's state is half changed.
  thread_ = ListenerThread::Start(
      [this, seen] { RunGuarded("read datagrams ahead", [this, seen] { Run(seen); }); },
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
  wait_->End();
  thread_->WaitForEnd();
  wait_.reset();
}

bool BacklogReader::Ending() const { return stopped_.load() || shared_.ending.load(); }

void BacklogReader::Run(std::uint64_t seen) {
  for (;;) {
    const auto restBegan = Clock::now();
    if (!Rest(seen)) return;
    const bool frequent = Clock::now() - restBegan < FrequentIfRestShorterThan;
    if (!Watch(frequent ? Clock::duration(KeepWatching) : Clock::duration::zero(), seen)) return;
  }
}

bool BacklogReader::Rest(std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  // Published before the count is looked at, as the listener makes the
  // count odd before it looks at this: a delivery begun since `seen` either
  // shows in the count here or finds the reader resting and wakes it.
  resting_.store(true);
  woken_.wait(lock,
              [&] { return !resting_.load() || stopping_ || shared_.deliveries.load() != seen; });
  resting_.store(false);
  return !stopping_ && !shared_.ending.load();
}

void BacklogReader::WakeFromRest() {
  {
    std::lock_guard lock(mutex_);
    resting_.store(false);
  }
  woken_.notify_all();
}

// Looks at the deliveries until none is in hand and none has begun for
// `keepWatching`; reads during each that lasts between two looks. `seen` is
// the count last looked at. False once stopped.
bool BacklogReader::Watch(Clock::duration keepWatching, std::uint64_t& seen) {
  auto lastChange = Clock::now();
  for (;;) {
    const std::uint64_t now = shared_.deliveries.load();
    if (now != seen) {
      seen = now;
      lastChange = Clock::now();
    }
    if (now % 2 == 0 && Clock::now() - lastChange >= keepWatching) return true;
    if (!Pause(now % 2 == 1 ? SecondLook : DatagramWait::ShortestWait)) return false;
    // Inside the same delivery since the last look: the host is busy.
    if (shared_.deliveries.load() == now && now % 2 == 1) ReadDuring(now);
    if (Ending()) return false;
  }
}

bool BacklogReader::Pause(std::chrono::microseconds wait) {
  std::unique_lock lock(mutex_);
  return !woken_.wait_for(lock, wait, [this] { return stopping_; });
}

void BacklogReader::ReadDuring(std::uint64_t delivery) {
  auto lastDatagram = Clock::now();
  while (!Ending()) {
    const Taken taken = TakeQueued(delivery);
    if (taken == Taken::DeliveryOver) return;
    if (taken == Taken::Some) {
      lastDatagram = Clock::now();
      continue;
    }
    if (Clock::now() - lastDatagram < QuietBeforeWaiting) continue;
    // Drops at the end of a burst come with no datagram that would carry
    // them: asked for, and told if due, before the wait.
    receiver_->ReadDropCount(shared_.socket);
    if (TakeQueued(delivery) == Taken::DeliveryOver) return;
    const DatagramWait::Woken woken = wait_->ForDatagram(shared_.socket, TellingWait);
    if (woken == DatagramWait::Woken::Ended) return;
    if (woken == DatagramWait::Woken::Readable) lastDatagram = Clock::now();
  }
}

BacklogReader::Taken BacklogReader::TakeQueued(std::uint64_t delivery) {
  // Held by another, the lock is the listener's, which holds it only once
  // its delivery is over: waiting for it would cost the listener a wake-up
  // of this thread as it lets go. (A spurious failure only means one more look.)
  std::unique_lock lock(shared_.reads, std::try_to_lock);
  // The listener may have finished and be about to read itself.
  if (!lock.owns_lock() || shared_.deliveries.load() != delivery) return Taken::DeliveryOver;
  Taken taken = Taken::None;
  for (;;) {
    const int received = receiver_->ReceiveQueued(shared_.socket, batch_);
    if (received > 0) taken = Taken::Some;
    // Refused senders take no room in the backlog.
    std::size_t heard = 0;
    for (const Datagram& datagram :
         std::span(batch_).first(static_cast<std::size_t>(std::max(received, 0)))) {
      if (shared_.refused.Heard(shared_.allowed, datagram.Source)) batch_[heard++] = datagram;
    }
    shared_.backlog.Add(std::span(batch_).first(heard));
    if (received < static_cast<int>(batch_.size())) break;
  }
  // The listener's thread is inside the handling: telling is this thread's.
  shared_.tellLossesIfDue();
  return taken;
}
