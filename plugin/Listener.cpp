// Listener.cpp - the listener's receive loop and its stop.
#include "Listener.h"

#include <array>
#include <utility>
#include <vector>

#include "ErrorBox.h"

namespace {

// The threads of listeners that were stopped without a wait, because they
// waited for the stopper; the library must not unload before they ended.
class StoppedThreads {
 public:
  void Add(std::unique_ptr<ListenerThread> thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }

  void WaitForAll() {
    std::vector<std::unique_ptr<ListenerThread>> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(threads_);
    }
    // Unlocked: a wait may handle an event whose handling stops a listener.
    for (auto& thread : taken) {
      if (thread->WaitsForCaller()) {
        Add(std::move(thread));
      } else {
        thread->WaitForEnd();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ListenerThread>> threads_;
};

// Destroyed when the library unloads: off Windows that waits for whatever
// thread is still finishing its event (see ~ListenerThread).
StoppedThreads stoppedThreads;

}  // namespace

TUdpListener::TUdpListener() {
  // Made here, before any stop can come, so that StopAndFree always has it.
  receiver_ = DatagramReceiver::Create();
  if (!receiver_) receiverError_ = LastSocketError();
}

TUdpListener::~TUdpListener() {
  // The thread has ended: nothing else uses the socket, so this is the one close.
  if (Socket != InvalidSocket) CloseUdpSocket(Socket);
}

void TUdpListener::Resume() {
  {
    // The thread may deliver, and its event's handling stop this listener,
    // before Start returns: it waits here until thread_ is set.
    std::lock_guard published(publishing_);
    thread_ = ListenerThread::Start([this] { ThreadBody(); });
  }
  if (!thread_) ShowError("Unable to start the listener thread.");
}

void TUdpListener::StopAndFree() {
  terminated_.store(true);
  if (receiver_) receiver_->Interrupt();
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
  CloseUdpSocket(std::exchange(Socket, InvalidSocket));
  stoppedThreads.Add(std::move(thread_));
  // Whoever comes second frees: the thread may already be past its end.
  if (endClaimed_.exchange(true)) delete this;
}

void TUdpListener::WaitForAllEnded() { stoppedThreads.WaitForAll(); }

void TUdpListener::ThreadBody() {
  { const std::lock_guard published(publishing_); }
  Execute();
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
}

void TUdpListener::ReceiveLoop() {
  std::array<Datagram, DatagramReceiver::MaxBatch> batch;
  while (!terminated_.load()) {
    const int received = receiver_->Receive(Socket, batch);
    if (received < 0) {
      const int error = LastSocketError();
      // A stop decides, not the code: a platform may report it as anything.
      if (terminated_.load()) return;
      if (error == WsaError::TimedOut || error == WsaError::Interrupted) continue;
      return Fail();
    }
    for (int i = 0; i < received && !terminated_.load(); ++i) {
      const Datagram& datagram = batch[static_cast<std::size_t>(i)];
      // One oversize datagram from anyone must not end event delivery.
      if (datagram.Oversize) continue;
      ProcessMessage(datagram.Text);
    }
  }
}
