// BacklogReader.cpp - woken by a delivery that lasts, reading meanwhile.
#include "BacklogReader.h"

#include <algorithm>

#include "Boundary.h"

namespace {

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
    : shared_(shared), receiver_(DatagramReceiver::Create()), alarm_(DeliveryAlarm::Create()) {}

bool BacklogReader::Start() {
  if (!receiver_ || !alarm_) return false;
  // It never waits for the host: stopping it waits plainly, and no event is
  // handled meanwhile while the listener's state is half changed.
  thread_ = ListenerThread::Start([this] { RunGuarded("read datagrams ahead", [this] { Run(); }); },
                                  ListenerThread::Delivers::Nothing);
  return thread_ != nullptr;
}

void BacklogReader::Stop() {
  if (!thread_ || stopping_.exchange(true)) return;
  alarm_->End();
  thread_->WaitForEnd();
  std::lock_guard lock(alarmMutex_);
  alarm_.reset();
}

void BacklogReader::DeliveryBegins() {
  std::lock_guard lock(alarmMutex_);
  if (alarm_) alarm_->Set();
}

void BacklogReader::DeliveryEnded() {
  std::lock_guard lock(alarmMutex_);
  if (alarm_) alarm_->Clear();
}

bool BacklogReader::Ending() const { return stopping_.load() || shared_.ending.load(); }

void BacklogReader::Run() {
  // The count turns odd before the alarm is set, so a ring always finds the
  // delivery that set it, or a later one: none can slip by unread.
  while (alarm_->WaitForRing() == DeliveryAlarm::Woken::Rang && !Ending()) {
    const std::uint64_t delivery = shared_.deliveries.load();
    if (delivery % 2 == 1) ReadDuring(delivery);
  }
}

void BacklogReader::ReadDuring(std::uint64_t delivery) {
  auto lastDatagram = std::chrono::steady_clock::now();
  while (!Ending()) {
    const Taken taken = TakeQueued(delivery);
    if (taken == Taken::DeliveryOver) return;
    if (taken == Taken::Some) {
      lastDatagram = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - lastDatagram < QuietBeforeWaiting) continue;
    // Drops at the end of a burst come with no datagram that would carry
    // them: asked for, and told if due, before the wait.
    receiver_->ReadDropCount(shared_.socket);
    if (TakeQueued(delivery) == Taken::DeliveryOver) return;
    const DeliveryAlarm::Woken woken = alarm_->WaitForDatagram(shared_.socket, TellingWait);
    if (woken == DeliveryAlarm::Woken::Ended) return;
    if (woken == DeliveryAlarm::Woken::Readable) lastDatagram = std::chrono::steady_clock::now();
  }
}

BacklogReader::Taken BacklogReader::TakeQueued(std::uint64_t delivery) {
  std::lock_guard lock(shared_.reads);
  // The listener may have finished and be about to read itself.
  if (shared_.deliveries.load() != delivery) return Taken::DeliveryOver;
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
