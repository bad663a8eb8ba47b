// posix/ListenerThread.cpp - listener threads on std::thread.
#include <thread>

#include "ListenerThread.h"

namespace {

class PosixListenerThread final : public ListenerThread {
 public:
  explicit PosixListenerThread(std::function<void()> body) : thread_(std::move(body)) {}

  bool IsCurrent() const override { return thread_.get_id() == std::this_thread::get_id(); }
  void WaitForEnd() override { thread_.join(); }
  void Detach() override { thread_.detach(); }

 private:
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ListenerThread> ListenerThread::Start(std::function<void()> body) {
  try {
    return std::make_unique<PosixListenerThread>(std::move(body));
  } catch (const std::system_error&) {
    return nullptr;  // no thread could be made
  }
}

// Off Windows events are delivered by a direct call, not a sent message.
bool ListenerThread::CallerIsHandlingSentMessage() { return false; }
