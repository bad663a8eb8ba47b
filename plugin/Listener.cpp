// Listener.cpp - the listener's receive loop and its stop.
#include "Listener.h"

#include <algorithm>
#include <array>
#include <utility>

#include "Boundary.h"

namespace {

// The threads of listeners that were stopped without a wait, because they
// waited for the stopper; the library must not unload before they ended.
// A list linked through the threads themselves: adding never allocates, so
// a stop cannot fail half-way.
class StoppedThreads {
 public:
  void Add(std::unique_ptr<ListenerThread> thread) {
    std::lock_guard lock(mutex_);
    thread->NextStopped = std::move(first_);
    first_ = std::move(thread);
    ++count_;
  }

  void WaitForAll() {
    // Unlocked while waiting: a wait may handle an event whose handling
    // stops a listener.
    for (std::unique_ptr<ListenerThread> thread = TakeAll(); thread;) {
      std::unique_ptr<ListenerThread> next = std::move(thread->NextStopped);
      if (thread->WaitsForCaller()) {
        Add(std::move(thread));
      } else {
        thread->WaitForEnd();
      }
      thread = std::move(next);
    }
  }

  void ReapEnded() {
    std::unique_ptr<ListenerThread> ended;  // released unlocked
    {
      std::lock_guard lock(mutex_);
      for (std::unique_ptr<ListenerThread>* link = &first_; *link;) {
        if (!(*link)->HasEnded()) {
          link = &(*link)->NextStopped;
          continue;
        }
        std::unique_ptr<ListenerThread> thread =
            std::exchange(*link, std::move((*link)->NextStopped));
        thread->NextStopped = std::move(ended);
        ended = std::move(thread);
        --count_;
      }
    }
    while (ended) {
      ended->WaitForEnd();  // it has ended: this only releases it
      ended = std::move(ended->NextStopped);
    }
  }

  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

  ~StoppedThreads() {
    // Off Windows each thread is waited for here (see ~ListenerThread), one
    // at a time, not down a chain of destructors.
    while (first_) first_ = std::move(first_->NextStopped);
  }

 private:
  std::unique_ptr<ListenerThread> TakeAll() {
    std::lock_guard lock(mutex_);
    count_ = 0;
    return std::move(first_);
  }

  std::mutex mutex_;
  std::unique_ptr<ListenerThread> first_;
  std::size_t count_ = 0;
};

// Destroyed when the library unloads: off Windows that waits for whatever
// thread is still finishing its event (see ~ListenerThread).
StoppedThreads stoppedThreads;

}  // namespace

void ListenerStopper::operator()(TUdpListener* listener) const { listener->StopAndFree(); }

TUdpListener::TUdpListener() {
  // Made here, before any stop can come, so that StopAndFree always has it.
  receiver_ = DatagramReceiver::Create();
  if (!receiver_) receiverError_ = LastSocketError();
}

TUdpListener::~TUdpListener() {
  // The thread has ended, and stopped the second reader as it did (see
  // ThreadBody): nothing else uses the socket, so this is the one close.
  if (Socket != InvalidSocket) CloseUdpSocket(Socket);
}

bool TUdpListener::Resume() {
  // The thread may deliver, and its event's handling stop and free this
  // listener, before Resume returns: the thread waits here until thread_ is
  // set, and nothing of the listener is read once the lock is let go.
  std::lock_guard published(publishing_);
  thread_ = ListenerThread::Start([this] { ThreadBody(); });
  return thread_ != nullptr;
}

void TUdpListener::StopAndFree() {
  terminated_.store(true);
  if (receiver_) receiver_->Interrupt();
  if (Turn) Turn->Wake();
  if (!thread_) {
    delete this;
    return;
  }
  if (!thread_->WaitsForCaller()) {
    thread_->WaitForEnd();
    delete this;
    return;
  }
  // The listener is inside a delivery and will not receive again (it sees
  // the stop first), so the port can be freed now for a Start that follows,
  // once its second reader no longer reads it.
  StopReader();
  TellLossesAtStop();
  CloseUdpSocket(std::exchange(Socket, InvalidSocket));
  stoppedThreads.Add(std::move(thread_));
  // Whoever comes second frees: the thread may already be past its end.
  if (endClaimed_.exchange(true)) delete this;
}

void TUdpListener::WaitForAllEnded() { stoppedThreads.WaitForAll(); }

void TUdpListener::ReapEndedThreads() { stoppedThreads.ReapEnded(); }

std::size_t TUdpListener::StoppedThreadsKept() { return stoppedThreads.Count(); }

void TUdpListener::ThreadBody() {
  { const std::lock_guard published(publishing_); }
  RunGuarded("receive events", [this] { Execute(); });
  // Also when an exception ended Execute: no reader outlives the listener.
  StopReader();
  // Nothing of this object may be touched once the owner may have freed it.
  if (endClaimed_.exchange(true)) delete this;
}

void TUdpListener::Fail() {
  listeningPort_.store(0);
  ShowWinsockError();
  terminated_.store(true);
}

void TUdpListener::Execute() {
  if (!receiver_) {
    SetLastSocketError(receiverError_);
    return Fail();
  }
  if (CreateUdpSocket(Socket) != 0) return Fail();
  if (BindUdpSocket(Socket, BoundIP, Port) != 0) return Fail();
  if (SetReceiveTimeout(Socket, DatagramReceiver::WaitMilliseconds) != 0) return Fail();
  receiveBufferBytes_.store(RequestReceiveBuffer(Socket, ReceiveBufferWanted));
  if (terminated_.load()) return;
  StartReader();
  // Told once the listener has all it runs with, so that whoever waits for
  // the port finds it whole.
  listeningPort_.store(BoundPort(Socket));
  ReceiveLoop();
  StopReader();
  // A stop from inside a delivery told them already and took the socket.
  if (Socket != InvalidSocket) TellLossesAtStop();
}

void TUdpListener::StartReader() {
  if (BacklogLimit == 0) return;
  backlog_ = std::make_unique<DatagramQueue>(BacklogLimit);
  reader_ = std::make_unique<BacklogReader>(BacklogReader::Shared{
      Socket, reads_, *backlog_, deliveries_, terminated_, Allowed, refused_});
  // Without it the listener reads alone: a burst then waits in the system's
  // buffer only, as far as that holds it.
  if (!reader_->Start()) reader_.reset();
}

void TUdpListener::StopReader() {
  if (reader_) reader_->Stop();
}

void TUdpListener::ReceiveLoop() {
  std::array<Datagram, DatagramReceiver::MaxBatch> batch;
  while (!terminated_.load()) {
    const int received = ReceiveNext(batch);
    CountLosses();
    // Also after a time-out, so that losses at the end of a burst are told.
    losses_.TellIfDue();
    refused_.TellIfDue();
    if (received < 0) {
      const int error = LastSocketError();
      // A stop decides, not the code: a platform may report it as anything.
      if (terminated_.load()) return;
      if (error == WsaError::TimedOut || error == WsaError::Interrupted) continue;
      return Fail();
    }
    if (received == 0) continue;
    deliveries_.fetch_add(1);  // odd: the second reader may read meanwhile
    // Woken after the count turned odd, a resting reader's first look
    // already finds this delivery in hand.
    if (reader_) reader_->TrafficCame();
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
  if (kept > 0) return static_cast<int>(kept);
  return receiver_->Receive(Socket, batch);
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

void TUdpListener::TellLossesAtStop() {
  receiver_->ReadDropCount(Socket);
  CountLosses();
  losses_.TellNow();
  refused_.TellNow();
}
