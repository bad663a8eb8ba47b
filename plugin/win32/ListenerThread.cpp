// win32/ListenerThread.cpp - listener threads on Win32 threads.
//
// A listener delivers each event with SendMessage to the host's window and
// waits for it to be handled. The host's thread may at the same moment be
// stopping that listener, so its wait must go on handling sent messages, or
// each would wait for the other for ever.
#include <process.h>
#include <windows.h>

#include "ListenerThread.h"

namespace {

unsigned __stdcall RunBody(void* parameter) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
  (*body)();
  return 0;
}

// Handles the messages other threads have sent to the caller's windows;
// posted messages stay queued for the caller's own loop.
void HandleSentMessages() {
  MSG message;
  PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

class Win32ListenerThread final : public ListenerThread {
 public:
  Win32ListenerThread(HANDLE handle, unsigned id) : handle_(handle), id_(id) {}

  bool IsCurrent() const override { return GetCurrentThreadId() == id_; }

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
      break;
    }
    CloseHandle(handle_);
  }

  void Detach() override { CloseHandle(handle_); }

 private:
  HANDLE handle_;
  DWORD id_;
};

}  // namespace

std::unique_ptr<ListenerThread> ListenerThread::Start(std::function<void()> body) {
  auto* parameter = new std::function<void()>(std::move(body));
  unsigned id = 0;
  // _beginthreadex rather than CreateThread: the C runtime sets itself up
  // for the new thread.
  const auto handle = _beginthreadex(nullptr, 0, &RunBody, parameter, 0, &id);
  if (handle == 0) {
    delete parameter;
    return nullptr;
  }
  return std::make_unique<Win32ListenerThread>(reinterpret_cast<HANDLE>(handle), id);
}

bool ListenerThread::CallerIsHandlingSentMessage() { return InSendMessage() != FALSE; }
