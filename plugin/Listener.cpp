// Listener.cpp - the listener's receive loop and its stop.
#include "Listener.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

// Listener threads that have not ended yet.
std::mutex runningMutex;
std::condition_variable runningChanged;
int runningThreads = 0;

void CountThread(int change) {
  std::lock_guard lock(runningMutex);
  runningThreads += change;
  runningChanged.notify_all();
}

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
  CountThread(+1);
  thread_ = ListenerThread::Start([this] { ThreadBody(); });
  if (!thread_) CountThread(-1);
}

void TUdpListener::StopAndFree() {
  terminated_.store(true);
  if (receiver_) receiver_->Interrupt();
  if (!thread_) {
    delete this;
    return;
  }
  const bool listenerWaitsForCaller =
      thread_->IsCurrent() || (delivering_.load() && ListenerThread::CallerIsHandlingSentMessage());
  if (!listenerWaitsForCaller) {
    thread_->WaitForEnd();
    delete this;
    return;
  }
  // The listener is inside a delivery and will not receive again (it sees
  // the stop first), so the port can be freed now for a Start that follows.
  CloseUdpSocket(std::exchange(Socket, InvalidSocket));
  thread_->Detach();
  // Whoever comes second frees: the thread may already be past its end.
  if (endClaimed_.exchange(true)) delete this;
}

void TUdpListener::WaitForAllEnded() {
  std::unique_lock lock(runningMutex);
  runningChanged.wait(lock, [] { return runningThreads == 0; });
}

void TUdpListener::ThreadBody() {
  Execute();
  // Nothing of this object may be touched once the owner may have freed it.
  if (endClaimed_.exchange(true)) delete this;
  CountThread(-1);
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
      delivering_.store(true);
      ProcessMessage(datagram.Text);
      delivering_.store(false);
    }
  }
}
