// win32/DeliveryAlarm.cpp - the alarm as a waitable timer, the stop as an event.
// winsock2.h first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>

#include "DeliveryAlarm.h"

namespace {

// Slices of the socket wait: select cannot wait on the stop event too.
constexpr std::chrono::milliseconds StopLooksEvery{10};

class Win32DeliveryAlarm final : public DeliveryAlarm {
 public:
  Win32DeliveryAlarm(HANDLE timer, HANDLE ended) : timer_(timer), ended_(ended) {}
  ~Win32DeliveryAlarm() override {
    CloseHandle(timer_);
    CloseHandle(ended_);
  }
  Win32DeliveryAlarm(const Win32DeliveryAlarm&) = delete;
  Win32DeliveryAlarm& operator=(const Win32DeliveryAlarm&) = delete;

  void Set() override {
    // Negative: relative, in units of 100 ns.
    LARGE_INTEGER due;
    due.QuadPart = -std::chrono::duration_cast<std::chrono::nanoseconds>(Patience).count() / 100;
    SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE);
  }

  // A timer that already rang stays signalled until a wait takes it: the
  // reader then looks once and finds the delivery over.
  void Clear() override { CancelWaitableTimer(timer_); }

  Woken WaitForRing() override {
    const HANDLE handles[2] = {ended_, timer_};
    const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    return woken == WAIT_OBJECT_0 + 1 ? Woken::Rang : Woken::Ended;
  }

  Woken WaitForDatagram(SocketHandle s, std::chrono::milliseconds limit) override {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (WaitForSingleObject(ended_, 0) != WAIT_TIMEOUT) return Woken::Ended;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Woken::TimedOut;
      if (Readable(s, std::min(left, StopLooksEvery))) return Woken::Readable;
    }
  }

  void End() override { SetEvent(ended_); }

 private:
  static bool Readable(SocketHandle s, std::chrono::milliseconds limit) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(s), &readable);
    const auto count = static_cast<long>(limit.count());
    timeval wait{count / 1000, (count % 1000) * 1000};
    return select(0, &readable, nullptr, nullptr, &wait) > 0;
  }

  const HANDLE timer_;
  const HANDLE ended_;
};

}  // namespace

std::unique_ptr<DeliveryAlarm> DeliveryAlarm::Create() {
  // Auto-reset: the wait that sees a ring takes it.
  const HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (!timer) return nullptr;
  const HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ended) {
    CloseHandle(timer);
    return nullptr;
  }
  return std::make_unique<Win32DeliveryAlarm>(timer, ended);
}

// Windows' timers tick far more coarsely than this asks, and the receive
// buffer it grants holds thousands of datagrams.
const std::chrono::microseconds DeliveryAlarm::Patience{1000};
