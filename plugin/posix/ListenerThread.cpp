// posix/ListenerThread.cpp - listener threads on std::thread.
#include <atomic>
#include <system_error>
#include <thread>

#include "ListenerThread.h"

namespace {

std::atomic<bool> refuseNewThreads{false};

class PosixListenerThread final : public ListenerThread {
 public:
  explicit PosixListenerThread(std::function<void()> body) : thread_(std::move(body)) {}

  ~PosixListenerThread() override {
    if (!thread_.joinable()) return;
    // Its own last reference, dropped on the thread itself: it ends by itself.
    if (IsCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  bool WaitsForCaller() override { return IsCurrent(); }
  // Off Windows events are delivered by a direct call, not a sent message,
  // so a listener waits for no thread but its own.
  void WaitForEnd() override { thread_.join(); }

 private:
  bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

  std::thread thread_;
};

}  // namespace

std::unique_ptr<ListenerThread> ListenerThread::Start(std::function<void()> body) {
  if (refuseNewThreads.load()) return nullptr;
  try {
    return std::make_unique<PosixListenerThread>(std::move(body));
  } catch (const std::system_error&) {
    return nullptr;  // no thread could be made
  }
}

void ListenerThread::RefuseNewThreads(bool refuse) { refuseNewThreads.store(refuse); }
