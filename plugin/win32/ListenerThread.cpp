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

// The state of the listener running on this thread, if it is one.
thread_local SendState* listenerSends = nullptr;

struct ThreadStart {
  std::function<void()> body;
  std::shared_ptr<SendState> sends;
  HMODULE library;  // held until the thread's very last instruction
};

unsigned __stdcall RunBody(void* parameter) {
  HMODULE library = nullptr;
  {
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
    library = start->library;
    listenerSends = start->sends.get();
    start->body();
    listenerSends = nullptr;
  }
  // The host may unload the library as soon as Close returned, and Close
  // cannot wait for a thread whose event the host is handling when it calls
  // it: the thread's own reference keeps our code mapped until it is gone.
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
  Win32ListenerThread(HANDLE handle, unsigned id, std::shared_ptr<SendState> sends)
      : handle_(handle), id_(id), sends_(std::move(sends)) {}

  ~Win32ListenerThread() override { CloseHandle(handle_); }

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

 private:
  HANDLE handle_;
  DWORD id_;
  std::shared_ptr<SendState> sends_;
};

}  // namespace

std::unique_ptr<ListenerThread> ListenerThread::Start(std::function<void()> body) {
  if (refuseNewThreads.load()) return nullptr;
  auto sends = std::make_shared<SendState>();
  auto* start = new ThreadStart{std::move(body), sends, ReferenceThisModule()};
  unsigned id = 0;
  // _beginthreadex rather than CreateThread: the C runtime sets itself up
  // for the new thread.
  const auto handle = _beginthreadex(nullptr, 0, &RunBody, start, 0, &id);
  if (handle == 0) {
    FreeLibrary(start->library);
    delete start;
    return nullptr;
  }
  return std::make_unique<Win32ListenerThread>(reinterpret_cast<HANDLE>(handle), id,
                                               std::move(sends));
}

void ListenerThread::RefuseNewThreads(bool refuse) { refuseNewThreads.store(refuse); }

LRESULT SendFromListener(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  SendState* sends = listenerSends;
  if (sends) sends->Begin(GetWindowThreadProcessId(window, nullptr));
  const LRESULT result = SendMessageA(window, message, wParam, lParam);
  if (sends) sends->End();
  return result;
}
