// win32/main.cpp - talvex-host.exe: loads the plug-in as any host does
// (LoadLibrary, GetProcAddress), hands it a window and prints each event that
// window receives, until Ctrl-C, Ctrl-Break, the console closing or --count.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "EventPrinter.h"
#include "HostOptions.h"
#include "ListenReport.h"
#include "PluginExports.h"
#include "module_path.h"
#include "talvex.h"

namespace {

// Asks the window's thread to open the plug-in's setup dialog.
constexpr UINT WM_OPENSETUP = WM_APP + 1;

// Only the window's thread prints.
std::optional<EventPrinter> printer;
std::atomic<HWND> hostWindow{nullptr};
// Set once the plug-in is closed; a closing console waits for it.
HANDLE finished = nullptr;
// The plug-in's Setup, or nullptr when it has none; the window's thread calls it.
void(TALVEX_CALL* pluginSetup)() = nullptr;

// Runs on the window's thread, the one every entry point is called from.
// Setup is modal and returns once the dialog is closed; events print again.
void OpenSetup() {
  if (pluginSetup) {
    pluginSetup();
  } else {
    std::fprintf(stderr, "talvex-host: the plug-in has no export Setup\n");
  }
}

// Runs on a thread of its own: each line "setup" on standard input asks the
// window's thread for the dialog. Ends with the input.
void ReadSetupRequests() {
  for (std::string line; std::getline(std::cin, line);) {
    if (IsSetupCommand(line)) PostMessageA(hostWindow.load(), WM_OPENSETUP, 0, 0);
  }
}

// Runs on the window's thread: the listener's SendMessage lands here.
void PrintEvent(const TEventMessage& record, std::int32_t param) {
  if (printer->Print(record, param)) PostQuitMessage(0);
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PLUGINEVENT:
      PrintEvent(*reinterpret_cast<const TEventMessage*>(wParam),
                 static_cast<std::int32_t>(lParam));
      return 0;
    case WM_OPENSETUP:
      OpenSetup();
      return 0;
    case WM_CLOSE:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

// Runs on a thread of its own: it only asks the window's thread to end.
BOOL WINAPI OnConsoleControl(DWORD event) {
  PostMessageA(hostWindow.load(), WM_CLOSE, 0, 0);
  // The process ends once this returns for a closing console or session:
  // give Stop and Close their time first.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) WaitForSingleObject(finished, 5000);
  return TRUE;
}

// A message-only window: never shown, yet a real target for SendMessage.
HWND CreateHostWindow() {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = &WindowProcedure;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "TalvexHostWindow";
  if (!RegisterClassA(&windowClass)) return nullptr;
  return CreateWindowExA(0, windowClass.lpszClassName, "talvex-host", 0, 0, 0, 0, 0, HWND_MESSAGE,
                         nullptr, windowClass.hInstance, nullptr);
}

void (*LookUpExport(void* library, const char* name))() {
  return reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void RunMessageLoop() {
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

int Run(const HostOptions& options) {
  if (options.Background) {
    std::fprintf(stderr,
                 "talvex-host: --background is for Linux; here, start the host with "
                 "\"start /b talvex-host.exe\" and wait for its listening line\n");
    return 2;
  }
  const std::string path = PluginPath(options);
  const HMODULE library = LoadLibraryA(path.c_str());
  if (!library) {
    std::fprintf(stderr, "talvex-host: cannot load %s: error %lu\n", path.c_str(), GetLastError());
    return 2;
  }
  PluginExports exports;
  if (!ResolveExports(&LookUpExport, library, exports)) return 2;
  const HWND window = CreateHostWindow();
  if (!window) {
    std::fprintf(stderr, "talvex-host: cannot create a window: error %lu\n", GetLastError());
    return 2;
  }
  printer.emplace(options, stdout);
  hostWindow = window;
  finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);

  const char* description = exports.Open(0, window, 0);
  std::fprintf(stderr, "talvex-host: %s loaded from %s\n", description, path.c_str());
  // An HMODULE is the module's base address: the loader names its file.
  if (!StartListening(exports, ModuleFilePath(library), stderr, ProbeFirst::Yes)) {
    exports.Close();
    FreeLibrary(library);
    SetEvent(finished);
    return 1;
  }
  pluginSetup = exports.Setup;
  if (options.Setup) PostMessageA(window, WM_OPENSETUP, 0, 0);
  // Blocked in a read until the input ends: left to end with the process.
  std::thread(&ReadSetupRequests).detach();
  RunMessageLoop();
  exports.Stop();
  exports.Close();
  FreeLibrary(library);
  SetEvent(finished);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The same bytes as the host on other platforms: lines end with \n alone.
  _setmode(_fileno(stdout), _O_BINARY);
  return RunWithOptions(argc, argv, &Run);
}
