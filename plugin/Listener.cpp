// Listener.cpp - the listener's receive loop and the steps of its stop.
#include "Listener.h"

#include <algorithm>
#include <array>
#include <utility>

#include "Boundary.h"

namespace {

// Listeners stopped from inside their own handling, which free themselves
// as they end; tests wait for them.
struct SelfFreeing {
  std::mutex mutex;
  std::condition_variable none;
  int count = 0;

  void Add() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void Done() {
    std::lock_guard lock(mutex);
    if (--count == 0) none.notify_all();
  }
};

SelfFreeing selfFreeing;

}  // namespace

void ListenerStopper::operator()(TUdpListener* listener) const { listener->StopAndFree(); }

TUdpListener::TUdpListener() {
  // Made here, before any stop can come, so that a stop always has it.
  receiver_ = DatagramReceiver::Create();
  if (!receiver_) receiverError_ = LastSocketError();
}

TUdpListener::~TUdpListener() {
  // Its thread has ended and let go of the address, or never ran.
  if (Socket != InvalidSocket) CloseUdpSocket(Socket);
}

bool TUdpListener::Resume() {
  // The thread may deliver, and its event's handling retire this listener,
  // before Resume returns: the thread waits here until thread_ is set.
  std::lock_guard published(publishing_);
  thread_ = ListenerThread::Start([this] { ThreadBody(); });
  return thread_ != nullptr;
}

void TUdpListener::Retire() {
  terminated_.store(true);
  if (receiver_) receiver_->Interrupt();
  if (Turn) Turn->Wake();
}

void TUdpListener::ReleaseAddress() {
  std::unique_lock lock(phaseMutex_);
  // At the socket its own thread lets go of it, promptly once retired.
  addressReleased_.wait(
      lock, [this] { return phase_ != Phase::SettingUp && phase_ != Phase::Receiving; });
  // Inside a delivery (or never run) it will not touch the socket again:
  // the port is freed now, not once the host's handling returned.
  if (addressHeld_) {
    StopReader();
    TellLossesAtStop();
    CloseUdpSocket(std::exchange(Socket, InvalidSocket));
    addressHeld_ = false;
  }
}

bool TUdpListener::WaitsForCaller() const { return thread_ && thread_->WaitsForCaller(); }

void TUdpListener::WaitForEnd() {
  if (thread_) thread_->WaitForEnd();
}

bool TUdpListener::HasEnded() const { return !thread_ || thread_->HasEnded(); }

void TUdpListener::HoldLibraryUntilEnd() {
  if (thread_) thread_->HoldLibraryUntilEnd();
}

void TUdpListener::StopAndFree() {
  Retire();
  ReleaseAddress();
  if (WaitsForCaller()) return FreeWhenEnded();
  WaitForEnd();
  delete this;
}

void TUdpListener::WaitForAllEnded() {
  std::unique_lock lock(selfFreeing.mutex);
  selfFreeing.none.wait(lock, [] { return selfFreeing.count == 0; });
}

void TUdpListener::FreeWhenEnded() {
  selfFreeing.Add();
  // Whoever comes second frees: the thread may already be past its end.
  if (endClaimed_.exchange(true)) {
    delete this;
    selfFreeing.Done();
  }
}

void TUdpListener::ThreadBody() {
  { const std::lock_guard published(publishing_); }
  RunGuarded("receive events", [this] { Execute(); });
  // Also when an exception ended Execute: no reader outlives the listener.
  LetGoOfAddress();
  // Nothing of this object may be touched once the owner may have freed it.
  if (OnThreadEnd) {
    if (OnThreadEnd(*this)) delete this;
  } else if (endClaimed_.exchange(true)) {
    delete this;
    selfFreeing.Done();
  }
}

bool TUdpListener::EnterPhase(Phase next) {
  {
    std::lock_guard lock(phaseMutex_);
    if (terminated_.load()) return false;
    phase_ = next;
  }
  addressReleased_.notify_all();
  return true;
}

void TUdpListener::LetGoOfAddress() {
  {
    std::lock_guard lock(phaseMutex_);
    if (addressHeld_) {
      StopReader();
      TellLossesAtStop();
      CloseUdpSocket(std::exchange(Socket, InvalidSocket));
      addressHeld_ = false;
    }
    phase_ = Phase::Ended;
  }
  addressReleased_.notify_all();
}

void TUdpListener::Fail() {
  const int error = LastSocketError();
  listeningPort_.store(0);
  terminated_.store(true);
  // The port is let go before the box, which may stay for long: a listener
  // that failed holds nothing.
  LetGoOfAddress();
  SetLastSocketError(error);
  ShowWinsockError();
}

void TUdpListener::Execute() {
  if (!EnterPhase(Phase::SettingUp)) return;
  if (!receiver_) {
    SetLastSocketError(receiverError_);
    return Fail();
  }
  const int created = CreateUdpSocket(Socket);
  {
    std::lock_guard lock(phaseMutex_);
    addressHeld_ = Socket != InvalidSocket;
  }
  if (created != 0) return Fail();
  if (BindUdpSocket(Socket, BoundIP, Port, MulticastInterface) != 0) return Fail();
  if (SetReceiveTimeout(Socket, DatagramReceiver::WaitMilliseconds) != 0) return Fail();
  receiveBufferBytes_.store(RequestReceiveBuffer(Socket, ReceiveBufferWanted));
  if (terminated_.load()) return;
  StartReader();
  // Told once the listener has all it runs with, so that whoever waits for
  // the port finds it whole.
  listeningPort_.store(BoundPort(Socket));
  ReceiveLoop();
}

void TUdpListener::StartReader() {
  if (BacklogLimit == 0) return;
  backlog_ = std::make_unique<DatagramQueue>(BacklogLimit);
  reader_ = std::make_unique<BacklogReader>(
      BacklogReader::Shared{Socket, reads_, *backlog_, deliveries_, terminated_, Allowed, refused_,
                            [this] { TellLossesIfDue(); }});
  // Without it the listener reads alone: a burst then waits in the system's
  // buffer only, as far as that holds it.
  if (!reader_->Start()) reader_.reset();
}

void TUdpListener::StopReader() {
  if (reader_) reader_->Stop();
}

void TUdpListener::ReceiveLoop() {
  std::array<Datagram, DatagramReceiver::MaxBatch> batch;
  while (EnterPhase(Phase::Receiving)) {
    const int received = ReceiveNext(batch);
    if (received < 0) {
      const int error = LastSocketError();
      // A stop decides, not the code: a platform may report it as anything.
      if (terminated_.load()) return;
      if (error == WsaError::TimedOut || error == WsaError::Interrupted) continue;
      return Fail();
    }
    if (received == 0) continue;
    // Retired meanwhile: what was received is dropped with the backlog.
    if (!EnterPhase(Phase::Delivering)) return;
    deliveries_.fetch_add(1);  // odd: the second reader may read meanwhile
    // After the count turned odd: a reader going to rest either sees this
    // delivery or is woken for it.
    if (reader_) reader_->DeliveryBegins();
    Deliver(std::span<const Datagram>(batch.data(), static_cast<std::size_t>(received)));
    deliveries_.fetch_add(1);
  }
}

int TUdpListener::ReceiveNext(std::span<Datagram> batch) {
  // What the second reader kept came first, so it goes first. The lock is
  // held while waiting for the socket: the second reader reads only while
  // this one delivers.
  std::lock_guard lock(reads_);
  const std::size_t kept = backlog_ ? backlog_->Take(batch) : 0;
  const int received = kept > 0 ? static_cast<int>(kept) : receiver_->Receive(Socket, batch);
  const int error = LastSocketError();
  // Also after a time-out, so that losses at the end of a burst are told.
  TellLossesIfDue();
  SetLastSocketError(error);
  return received;
}

void TUdpListener::Deliver(std::span<const Datagram> batch) {
  if (Turn && !Turn->Take(terminated_)) return;
  // Given back however the handling ends, or every later listener would wait.
  const struct TurnHeld {
    DeliveryTurn* turn;
    ~TurnHeld() {
      if (turn) turn->Give();
    }
  } held{Turn};
  for (const Datagram& datagram : batch) {
    if (terminated_.load()) break;
    // One oversize datagram from anyone must not end event delivery.
    if (datagram.Oversize || !refused_.Heard(Allowed, datagram.Source)) continue;
    ProcessMessage(datagram.Text);
  }
}

void TUdpListener::CountLosses() {
  // Both readers follow the same count of the system's; the later look wins.
  const std::uint64_t system =
      std::max(receiver_->DroppedSoFar(), reader_ ? reader_->DroppedSoFar() : 0);
  losses_.Add(LossReport::Cause::ReceiveBufferFull,
              system - std::exchange(systemDropsCounted_, system));
  const std::uint64_t backlog = backlog_ ? backlog_->Dropped() : 0;
  losses_.Add(LossReport::Cause::QueueFull, backlog - std::exchange(backlogDropsCounted_, backlog));
}

void TUdpListener::TellLossesIfDue() {
  CountLosses();
  losses_.TellIfDue();
  refused_.TellIfDue();
}

void TUdpListener::TellLossesAtStop() {
  if (!receiver_) return;
  // The second reader has stopped, and the listener's thread reads no more.
  std::lock_guard lock(reads_);
  receiver_->ReadDropCount(Socket);
  CountLosses();
  losses_.TellNow();
  refused_.TellNow();
}
