// posix/ListenerThread.cpp - listener threads on std::thread.
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "ListenerThread.h"

namespace {

std::atomic<bool> refuseNewThreads{false};

class PosixListenerThread final : public ListenerThread {
 public:
  // The flag is shared: a thread let go (detached) may end after its object.
  explicit PosixListenerThread(std::function<void()> body)
      : ended_(std::make_shared<std::atomic<bool>>(false)),
        thread_([body = std::move(body), ended = ended_] {
          body();
          ended->store(true);
        }) {}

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
  bool HasEnded() override { return ended_->load(); }

 private:
  bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

  std::shared_ptr<std::atomic<bool>> ended_;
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

// A burst at half a million datagrams a second fills a stock receive buffer
// (some 500 of them) in a millisecond: look twice as often. More often costs
// a quick host's events time, for the wake-ups.
const std::chrono::microseconds ListenerThread::ShortestWait{500};
