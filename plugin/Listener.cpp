// Listener.cpp - the listener's receive loop and its stop.
#include "Listener.h"

#include <array>
#include <utility>

#include "Boundary.h"
#include "ErrorBox.h"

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
  // The thread has ended: nothing else uses the socket, so this is the one close.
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
  // the stop first), so the port can be freed now for a Start that follows.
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
  receiveBufferBytes_.store(RequestReceiveBuffer(Socket, ReceiveBufferRequest));
  if (terminated_.load()) return;
  listeningPort_.store(BoundPort(Socket));
  ReceiveLoop();
  // A stop from inside a delivery told them already and took the socket.
  if (Socket != InvalidSocket) TellLossesAtStop();
}

void TUdpListener::ReceiveLoop() {
  std::array<Datagram, DatagramReceiver::MaxBatch> batch;
  while (!terminated_.load()) {
    const int received = receiver_->Receive(Socket, batch);
    CountSystemDrops();
    // Also after a time-out, so that losses at the end of a burst are told.
    losses_.TellIfDue();
    if (received < 0) {
      const int error = LastSocketError();
      // A stop decides, not the code: a platform may report it as anything.
      if (terminated_.load()) return;
      if (error == WsaError::TimedOut || error == WsaError::Interrupted) continue;
      return Fail();
    }
    Deliver(std::span<const Datagram>(batch.data(), static_cast<std::size_t>(received)));
  }
}

void TUdpListener::Deliver(std::span<const Datagram> batch) {
  if (batch.empty()) return;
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
    if (!datagram.Oversize) ProcessMessage(datagram.Text);
  }
}

void TUdpListener::CountSystemDrops() {
  const std::uint64_t dropped = receiver_->DroppedSoFar();
  losses_.Add(LossReport::Cause::ReceiveBufferFull,
              dropped - std::exchange(dropsCounted_, dropped));
}

void TUdpListener::TellLossesAtStop() {
  receiver_->ReadDropCount(Socket);
  CountSystemDrops();
  losses_.TellNow();
}
