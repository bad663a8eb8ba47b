// Talvex.dll as a host loads it: LoadLibrary, Open, Start, an event whose
// handling calls Stop, Close, FreeLibrary, many times. Close must return only
// after the listener thread really ended, and FreeLibrary must unload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestHost.h"

namespace {

using Events = std::vector<std::string>;

// A copy of the plug-in in a folder of its own, beside its own udp.ini.
class PluginCopy {
 public:
  explicit PluginCopy(std::int32_t port) {
    char temp[MAX_PATH + 1];
    GetTempPathA(sizeof temp, temp);
    folder_ = std::filesystem::path(temp) /
              ("talvex-unload-test-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(ProgramFolder() + "Talvex.dll", Path(),
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(folder_ / "udp.ini", std::ios::binary)
        << "[Setup]\r\nPort=" << port << "\r\nBoundIP=127.0.0.1\r\n";
  }
  ~PluginCopy() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  PluginCopy(const PluginCopy&) = delete;
  PluginCopy& operator=(const PluginCopy&) = delete;

  std::string Path() const { return (folder_ / "Talvex.dll").string(); }

 private:
  std::filesystem::path folder_;
};

template <typename Function>
Function Export(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

TEST(UnloadTest, FreeLibraryRightAfterAStopFromInsideTheEvent) {
  ErrorBoxRecorder::Taken();
  const std::int32_t port = UnpickedPort();
  const PluginCopy copy(port);
  RecordingWindow window;
  for (int cycle = 0; cycle < 200; ++cycle) {
    HMODULE library = LoadLibraryA(copy.Path().c_str());
    ASSERT_NE(library, nullptr) << "cycle " << cycle << ": error " << GetLastError();
    const auto open = Export<decltype(&::Open)>(library, "Open");
    const auto close = Export<decltype(&::Close)>(library, "Close");
    const auto start = Export<decltype(&::Start)>(library, "Start");
    const auto stop = Export<decltype(&::Stop)>(library, "Stop");
    ASSERT_TRUE(open && close && start && stop);
    window.OnEvent = [&](const std::string&) {
      window.OnEvent = nullptr;
      stop();
    };
    const std::size_t before = window.Events().size();
    open(0, window.Handle(), 0);
    start();
    // The listener binds on its own thread: send until the event comes.
    ASSERT_TRUE(RecordingWindow::PumpUntil([&] {
      if (window.Events().size() > before) return true;
      SendDatagram(port, "STOP,S");
      return false;
    })) << "cycle "
        << cycle;
    close();
    ASSERT_TRUE(FreeLibrary(library));
    ASSERT_EQ(GetModuleHandleA(copy.Path().c_str()), nullptr)
        << "cycle " << cycle << ": FreeLibrary left the library loaded";
  }
  EXPECT_EQ(ErrorBoxRecorder::Taken(), Events{});
}

// What the host's timer below needs of the plug-in it unloads.
struct LoadedForTheTimer {
  static inline HMODULE library = nullptr;
  static inline decltype(&::Stop) stop = nullptr;
  static inline decltype(&::Close) close = nullptr;
  static inline bool fired = false;

  static void CALLBACK Fire(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    fired = true;
    stop();
    close();
    FreeLibrary(library);
  }
};

// A host whose timer fires while the setup dialog is open and stops, closes
// and unloads the plug-in: Close ends the dialog, Setup returns into code that
// is still loaded, and the library goes once it has returned.
TEST(UnloadTest, FreeLibraryFromATimerWhileTheDialogIsOpen) {
  if (GetEnvironmentVariableA("DISPLAY", nullptr, 0) == 0) {
    GTEST_SKIP() << "the dialog needs a display";
  }
  ErrorBoxRecorder::Taken();
  const PluginCopy copy(UnpickedPort());
  RecordingWindow window;
  HMODULE library = LoadLibraryA(copy.Path().c_str());
  ASSERT_NE(library, nullptr) << "error " << GetLastError();
  const auto open = Export<decltype(&::Open)>(library, "Open");
  const auto start = Export<decltype(&::Start)>(library, "Start");
  const auto setup = Export<decltype(&::Setup)>(library, "Setup");
  LoadedForTheTimer::library = library;
  LoadedForTheTimer::stop = Export<decltype(&::Stop)>(library, "Stop");
  LoadedForTheTimer::close = Export<decltype(&::Close)>(library, "Close");
  LoadedForTheTimer::fired = false;
  ASSERT_TRUE(open && start && setup && LoadedForTheTimer::stop && LoadedForTheTimer::close);
  open(0, window.Handle(), 0);
  start();
  ASSERT_NE(SetTimer(nullptr, 0, 500, &LoadedForTheTimer::Fire), 0u);
  setup();
  EXPECT_TRUE(LoadedForTheTimer::fired) << "the dialog closed before the timer fired";
  EXPECT_EQ(GetModuleHandleA(copy.Path().c_str()), nullptr)
      << "Setup returned with the library still loaded";
  EXPECT_EQ(ErrorBoxRecorder::Taken(), Events{});
}

}  // namespace
