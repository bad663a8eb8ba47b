// posix/ListenerThread.cpp - listener threads on POSIX threads.
//
// Not std::thread: a thread that holds the library for itself (Close made
// inside its own handling) must let go of it as its very last step, from
// code that is not in the library, and only a start routine of our own can
// end that way.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "ListenerThread.h"

namespace {

std::atomic<bool> refuseNewThreads{false};

// An address only this module has, to ask the loader which file we are.
const char ownAddress = 0;

// What the thread and its object share, until both are done with it.
struct ThreadStart {
  std::function<void()> body;
  std::atomic<bool> ended{false};
  // A reference to the library the thread lets go as it ends; nullptr
  // unless HoldLibraryUntilEnd took one.
  void* library = nullptr;
};

}  // namespace

// Runs the body and returns the reference the thread lets go last. Its own
// shared state is released here, inside the library, before that.
extern "C" __attribute__((visibility("hidden"))) void* TalvexListenerThreadMain(void* parameter) {
  void* library = nullptr;
  {
    const std::unique_ptr<std::shared_ptr<ThreadStart>> handed(
        static_cast<std::shared_ptr<ThreadStart>*>(parameter));
    const std::shared_ptr<ThreadStart> start = std::move(*handed);
    start->body();
    start->body = nullptr;
    library = std::exchange(start->library, nullptr);
    start->ended.store(true);
  }
  return library;
}

extern "C" __attribute__((visibility("hidden"))) void* TalvexListenerThreadEntry(void* parameter);

#if defined(__x86_64__)
// The start routine. With a reference to let go, it jumps to dlclose, so
// that dlclose returns to the system's thread start-up, never into this
// library, which it may just have unloaded.
asm(R"(
  .text
  .globl TalvexListenerThreadEntry
  .hidden TalvexListenerThreadEntry
  .type TalvexListenerThreadEntry, @function
TalvexListenerThreadEntry:
  .cfi_startproc
  endbr64
  subq $8, %rsp          # the stack aligned for the call
  .cfi_adjust_cfa_offset 8
  call TalvexListenerThreadMain
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  testq %rax, %rax
  jz 1f
  movq %rax, %rdi
  jmp dlclose@PLT
1:
  ret
  .cfi_endproc
  .size TalvexListenerThreadEntry, .-TalvexListenerThreadEntry
)");
#else
// Without that jump the reference is kept: the library then stays loaded
// for the process's life, which is as safe.
void* TalvexListenerThreadEntry(void* parameter) {
  TalvexListenerThreadMain(parameter);
  return nullptr;
}
#endif

namespace {

class PosixListenerThread final : public ListenerThread {
 public:
  explicit PosixListenerThread(std::shared_ptr<ThreadStart> start) : start_(std::move(start)) {}

  /// Starts the thread; false when the system refuses.
  bool Run(Delivers delivers) {
    auto handed = std::make_unique<std::shared_ptr<ThreadStart>>(start_);
    if (pthread_create(&thread_, nullptr, &TalvexListenerThreadEntry, handed.get()) != 0)
      return false;
    handed.release();  // the thread's now
    started_ = true;
    // Named, so that a host's debugger and top tell our threads apart.
    pthread_setname_np(thread_, delivers == Delivers::ToHost ? "talvex-listen" : "talvex-read");
    return true;
  }

  ~PosixListenerThread() override {
    std::lock_guard lock(joinMutex_);
    if (!started_ || joining_) return;
    // Its own last reference, dropped on the thread itself: it ends alone.
    if (IsCurrent()) {
      pthread_detach(thread_);
    } else {
      pthread_join(thread_, nullptr);
    }
  }

  // Off Windows events are delivered by a direct call, not a sent message,
  // so a listener waits for no thread but its own.
  bool WaitsForCaller() override { return IsCurrent(); }

  void WaitForEnd() override {
    std::unique_lock lock(joinMutex_);
    if (joining_) {
      joined_.wait(lock, [this] { return done_; });
      return;
    }
    joining_ = true;
    lock.unlock();
    pthread_join(thread_, nullptr);
    lock.lock();
    done_ = true;
    joined_.notify_all();
  }

  bool HasEnded() override { return start_->ended.load(); }

  void HoldLibraryUntilEnd() override {
    Dl_info info{};
    if (dladdr(&ownAddress, &info) == 0 || !info.dli_fname) return;
    // NOLOAD: only a reference to the copy already loaded, the one running.
    start_->library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }

 private:
  bool IsCurrent() const { return pthread_equal(thread_, pthread_self()) != 0; }

  pthread_t thread_{};
  bool started_ = false;
  const std::shared_ptr<ThreadStart> start_;
  std::mutex joinMutex_;
  std::condition_variable joined_;
  bool joining_ = false;  // someone joins or has joined: the only join
  bool done_ = false;
};

}  // namespace

std::unique_ptr<ListenerThread> ListenerThread::Start(std::function<void()> body,
                                                      Delivers delivers) {
  if (refuseNewThreads.load()) return nullptr;
  auto start = std::make_shared<ThreadStart>();
  start->body = std::move(body);
  // Everything allocated before the thread runs: nothing can fail after.
  auto thread = std::make_unique<PosixListenerThread>(std::move(start));
  if (!thread->Run(delivers)) return nullptr;
  return thread;
}

void ListenerThread::RefuseNewThreads(bool refuse) { refuseNewThreads.store(refuse); }
