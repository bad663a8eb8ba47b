// win32/DatagramWait.cpp - select on the socket in slices, and an event for the stop.
// winsock2.h first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>

#include "DatagramWait.h"

namespace {

// select cannot wait on the stop event too: it waits in slices this long.
constexpr std::chrono::milliseconds StopLooksEvery{10};

class Win32DatagramWait final : public DatagramWait {
 public:
  explicit Win32DatagramWait(HANDLE ended) : ended_(ended) {}
  ~Win32DatagramWait() override { CloseHandle(ended_); }
  Win32DatagramWait(const Win32DatagramWait&) = delete;
  Win32DatagramWait& operator=(const Win32DatagramWait&) = delete;

  Woken ForDatagram(SocketHandle s, std::chrono::milliseconds limit) override {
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

  const HANDLE ended_;
};

}  // namespace

std::unique_ptr<DatagramWait> DatagramWait::Create() {
  const HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ended) return nullptr;
  return std::make_unique<Win32DatagramWait>(ended);
}

// Windows' timers tick far more coarsely, and the receive buffer it grants
// holds thousands of datagrams.
const std::chrono::microseconds DatagramWait::ShortestWait{1000};
