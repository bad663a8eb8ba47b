// TestHost.cpp - the Windows tests' recorder window, error boxes and sockets.
#include "TestHost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "HostDriver.h"
#include "module_path.h"

namespace {

// Before any test: the recorder replaces the real box, and the tests' own
// sockets need the library whatever the plug-in starts and stops.
const bool prepared = [] {
  ErrorBoxRecorder::Install();
  return StartSocketLibrary() == 0;
}();

// Long enough to mean a deadlock on the slowest machine, never a slow pass.
constexpr DWORD DeadlockMilliseconds = 30000;
constexpr DWORD PollMilliseconds = 20;
constexpr char WindowClass[] = "TalvexTestHost";

}  // namespace

RecordingWindow::RecordingWindow() {
  EXPECT_TRUE(prepared) << "the socket library did not start";
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = &Procedure;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = WindowClass;
  RegisterClassA(&windowClass);  // fails harmlessly once it exists
  window_ = CreateWindowExA(0, WindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            windowClass.hInstance, nullptr);
  EXPECT_NE(window_, nullptr) << "CreateWindowExA failed with " << GetLastError();
  SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

RecordingWindow::~RecordingWindow() { DestroyWindow(window_); }

LRESULT CALLBACK RecordingWindow::Procedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
  auto* self = reinterpret_cast<RecordingWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (message != WM_PLUGINEVENT || !self) return DefWindowProcA(window, message, wParam, lParam);
  const auto& record = *reinterpret_cast<const TEventMessage*>(wParam);
  const auto param = static_cast<std::int32_t>(lParam);
  if (self->OnEvent) self->OnEvent(DescribeRecord(record, param));
  // Read after OnEvent: the record must outlive whatever the host did there.
  self->events_.push_back(DescribeRecord(record, param));
  return 0;
}

bool RecordingWindow::PumpUntil(const std::function<bool()>& done) {
  const ULONGLONG deadline = GetTickCount64() + DeadlockMilliseconds;
  while (!done()) {
    if (GetTickCount64() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, PollMilliseconds, QS_ALLINPUT);
    PumpWaiting();
  }
  return true;
}

void RecordingWindow::PumpWaiting() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
}

std::string ProgramFolder() {
  const std::string program = ProgramFilePath();
  return program.substr(0, program.find_last_of("\\/") + 1);
}
