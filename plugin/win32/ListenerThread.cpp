// win32/ListenerThread.cpp - listener threads on Win32 threads.
//
// A listener delivers each event with SendMessage to the host's window and
// waits for it to be handled. The host's thread may at the same moment be
// stopping that listener, so its wait must go on handling sent messages, or
// each would wait for the other for ever; and where the host's thread is
// inside the handling of that very event, it cannot wait at all.
#include <process.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "ListenerThread.h"
#include "win32/SendFromListener.h"

namespace {

std::atomic<bool> refuseNewThreads{false};

// Which thread a listener is blocked sending to right now, and which of its
// sends that is: the thread's id in the high half, a serial in the low half,
// 0 while it sends nothing.
class SendState {
 public:
  void Begin(DWORD target) { current_.store((std::uint64_t{target} << 32) | ++serial_); }
  void End() { current_.store(0); }
  std::uint64_t Current() const { return current_.load(); }
  static bool IsTo(std::uint64_t sending, DWORD thread) { return (sending >> 32) == thread; }

 private:
  std::atomic<std::uint64_t> current_{0};
  std::uint32_t serial_ = 0;  // only the listener's own thread counts
};

// The state of the listener running on this thread, if it is one, in a
// slot of Windows' own: a C++ thread_local leaves its clean-up to the
// runtime's thread keys, which the library's unload then deletes under the
// loader lock, where it can block the whole process.
class ListenerSlot {
 public:
  ListenerSlot() : index_(TlsAlloc()) {}
  ~ListenerSlot() {
    if (index_ != TLS_OUT_OF_INDEXES) TlsFree(index_);
  }
  ListenerSlot(const ListenerSlot&) = delete;
  ListenerSlot& operator=(const ListenerSlot&) = delete;

  bool Usable() const { return index_ != TLS_OUT_OF_INDEXES; }
  void Set(SendState* sends) const { TlsSetValue(index_, sends); }
  SendState* Get() const {
    return Usable() ? static_cast<SendState*>(TlsGetValue(index_)) : nullptr;
  }

 private:
  DWORD index_;
};

const ListenerSlot listenerSends;

struct ThreadStart {
  std::function<void()> body;
  std::shared_ptr<SendState> sends;
  // A reference to the library the thread lets go as it ends; nullptr
  // unless HoldLibraryUntilEnd took one.
  std::atomic<HMODULE> library{nullptr};
};

unsigned __stdcall RunBody(void* parameter) {
  HMODULE library = nullptr;
  {
    const std::shared_ptr<ThreadStart> start =
        std::move(*std::unique_ptr<std::shared_ptr<ThreadStart>>(
            static_cast<std::shared_ptr<ThreadStart>*>(parameter)));
    listenerSends.Set(start->sends.get());
    start->body();
    listenerSends.Set(nullptr);
    library = start->library.exchange(nullptr);
  }
  if (!library) return 0;
  // Close made inside this thread's handling could not wait for it, and the
  // host may unload the library as soon as Close returned: the thread's own
  // reference keeps our code mapped until it is gone.
  FreeLibraryAndExitThread(library, 0);
}

// Handles the messages other threads have sent to the caller's windows;
// posted messages stay queued for the caller's own loop.
void HandleSentMessages() {
  MSG message;
  PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

// Another reference to the module that holds this code, whether the plug-in
// DLL or, in tests, the program itself.
HMODULE ReferenceThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCSTR>(&HandleSentMessages), &module);
  return module;
}

class Win32ListenerThread final : public ListenerThread {
 public:
  Win32ListenerThread(HANDLE handle, unsigned id, std::shared_ptr<ThreadStart> start,
                      Delivers delivers)
      : handle_(handle),
        id_(id),
        start_(std::move(start)),
        sends_(start_->sends),
        delivers_(delivers) {}

  ~Win32ListenerThread() override {
    if (handle_) CloseHandle(handle_);
  }

  void Started(HANDLE handle, DWORD id) {
    handle_ = handle;
    id_ = id;
  }

  bool WaitsForCaller() override {
    if (GetCurrentThreadId() == id_) return true;
    const std::uint64_t sending = sends_->Current();
    if (!SendState::IsTo(sending, GetCurrentThreadId())) return false;
    // It is blocked sending to this thread. Its message either waits in this
    // thread's queue, and is handled now, or is being handled further up
    // this thread's stack, and then the same send is still going on.
    if (!InSendMessage()) return false;  // nothing sent is being handled here
    HandleSentMessages();
    return sends_->Current() == sending;
  }

  void WaitForEnd() override {
    if (delivers_ == Delivers::Nothing) {
      WaitForSingleObject(handle_, INFINITE);
      return;
    }
    for (;;) {
      // MWMO_INPUTAVAILABLE: also wake for a message that was already
      // pending when the wait began.
      const DWORD woken =
          MsgWaitForMultipleObjectsEx(1, &handle_, INFINITE, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
      if (woken == WAIT_OBJECT_0 + 1) {
        HandleSentMessages();
        continue;
      }
      if (woken == WAIT_FAILED) WaitForSingleObject(handle_, INFINITE);
      return;
    }
  }

  bool HasEnded() override { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

  void HoldLibraryUntilEnd() override { start_->library.store(ReferenceThisModule()); }

 private:
  HANDLE handle_;
  DWORD id_;
  std::shared_ptr<ThreadStart> start_;
  std::shared_ptr<SendState> sends_;
  Delivers delivers_;
};

}  // namespace

std::unique_ptr<ListenerThread> ListenerThread::Start(std::function<void()> body,
                                                      Delivers delivers) {
  // Without the slot a listener could not tell that it waits for the
  // host's thread: no thread, rather than a Stop that never returns.
  if (refuseNewThreads.load() || !listenerSends.Usable()) return nullptr;
  auto start = std::make_shared<ThreadStart>();
  start->body = std::move(body);
  start->sends = std::make_shared<SendState>();
  auto handed = std::make_unique<std::shared_ptr<ThreadStart>>(start);
  // Everything allocated before the thread runs: nothing can fail after.
  auto thread = std::make_unique<Win32ListenerThread>(nullptr, 0, start, delivers);
  unsigned id = 0;
  // _beginthreadex rather than CreateThread: the C runtime sets itself up
  // for the new thread.
  const auto handle = _beginthreadex(nullptr, 0, &RunBody, handed.get(), 0, &id);
  if (handle == 0) return nullptr;
  handed.release();  // the thread's now
  thread->Started(reinterpret_cast<HANDLE>(handle), id);
  return thread;
}

void ListenerThread::RefuseNewThreads(bool refuse) { refuseNewThreads.store(refuse); }

LRESULT SendFromListener(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  SendState* sends = listenerSends.Get();
  if (sends) sends->Begin(GetWindowThreadProcessId(window, nullptr));
  const LRESULT result = SendMessageA(window, message, wParam, lParam);
  if (sends) sends->End();
  return result;
}
