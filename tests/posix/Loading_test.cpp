// The plug-in as hosts load it: a copy of libtalvex.so in a directory of its
// own, beside other libraries that export the same names, driven through its
// exports and unloaded again with dlclose.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackFixture.h"
#include "TempDir.h"
#include "talvex.h"

// The thread sanitizer cannot see that a copy of the library unloaded by its
// own last thread (Close inside a handling, through the loader, whose lock
// it does not model) is gone before the next copy is loaded at the same
// address: the new copy's globals would be reported against the old copy's
// last uses of the same memory. Races within one copy are the other tests'
// business, which load it once.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libtalvex.so\n";
}

namespace {

// One copy of the plug-in, loaded from `directory` beside its own udp.ini.
class LoadedPlugin {
 public:
  LoadedPlugin(const TempDir& directory, std::int32_t port, int mode = RTLD_LOCAL)
      : path_(directory.File("libtalvex.so")) {
    std::filesystem::copy_file(TALVEX_LIBRARY, path_, std::filesystem::copy_options::skip_existing);
    directory.Write("udp.ini", "[Setup]\nPort=" + std::to_string(port) + "\n");
    handle_ = dlopen(path_.c_str(), RTLD_NOW | mode);
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (!handle_) return;
    Open = Export<decltype(&::Open)>("Open");
    Close = Export<decltype(&::Close)>("Close");
    Start = Export<decltype(&::Start)>("Start");
    Stop = Export<decltype(&::Stop)>("Stop");
    Setup = Export<decltype(&::Setup)>("Setup");
  }
  ~LoadedPlugin() { Unload(); }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  void Unload() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
  }

  /// Whether the loader still has the library mapped.
  bool StillLoaded() const {
    void* again = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (again) dlclose(again);
    return again != nullptr;
  }

  decltype(&::Open) Open = nullptr;
  decltype(&::Close) Close = nullptr;
  decltype(&::Start) Start = nullptr;
  decltype(&::Stop) Stop = nullptr;
  decltype(&::Setup) Setup = nullptr;

 private:
  template <typename Function>
  Function Export(const char* name) {
    auto* function = reinterpret_cast<Function>(dlsym(handle_, name));
    EXPECT_NE(function, nullptr) << "no export " << name;
    return function;
  }

  std::string path_;
  void* handle_ = nullptr;
};

class LoadingTest : public LoopbackFixture {
 protected:
  // What the host does with each event: record it, after `onDeliver`.
  static void Deliver(void*, const TEventMessage* record, int32_t param) {
    if (onDeliver) onDeliver();
    RecordEvent(record->EventType, record->EventID, param, record->Ext);
  }

  void TearDown() override {
    onDeliver = nullptr;
    LoopbackFixture::TearDown();
  }

  struct Datagram {
    std::int32_t port;
    std::string text;
  };

  // Sends the datagrams over and over until an event arrives (the listener
  // binds on its own thread, after Start returned); the first event.
  static std::string FirstEventFor(const std::vector<Datagram>& datagrams) {
    const auto deadline = std::chrono::steady_clock::now() + DeadlockLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Datagram& datagram : datagrams) SendDatagram(datagram.port, datagram.text);
      std::unique_lock lock(mutex);
      if (changed.wait_for(lock, std::chrono::milliseconds(20), [] { return !events.empty(); })) {
        return events.front();
      }
    }
    return "(nothing arrived)";
  }

  TalvexHost host{&Deliver, nullptr};
  static inline void (*onDeliver)() = nullptr;
  static inline decltype(&::Stop) stopOfTheLoadedPlugin = nullptr;
  static inline decltype(&::Close) closeOfTheLoadedPlugin = nullptr;
};

TEST_F(LoadingTest, DlcloseAfterCloseUnloadsTheLibrary) {
  TempDir directory;
  LoadedPlugin plugin(directory, port);
  ASSERT_NE(plugin.Open, nullptr);
  EXPECT_STREQ(plugin.Open(0, &host, 0), "Talvex reciever.");
  plugin.Start();
  EXPECT_EQ(FirstEventFor({{port, "UP,U"}}), "UP|U|0|");
  plugin.Stop();
  plugin.Close();
  plugin.Unload();
  EXPECT_FALSE(plugin.StillLoaded()) << "dlclose left the library mapped";
}

// Setup keeps the library loaded only while it runs, on x86-64 Linux; on
// other processors from the first Setup on. Here it has no dialog to show
// (no display, no dialog module beside the copy): it says so and returns.
TEST_F(LoadingTest, SetupLeavesTheLibraryFreeToUnload) {
  const char* display = std::getenv("DISPLAY");
  const std::string savedDisplay = display ? display : "";
  unsetenv("DISPLAY");
  TempDir directory;
  LoadedPlugin plugin(directory, port);
  ASSERT_NE(plugin.Setup, nullptr);
  plugin.Open(0, &host, 0);
  testing::internal::CaptureStderr();
  plugin.Setup();
  const std::string said = testing::internal::GetCapturedStderr();
  if (!savedDisplay.empty()) setenv("DISPLAY", savedDisplay.c_str(), 1);
  EXPECT_EQ(said.rfind("Talvex: The setup dialog cannot be shown: ", 0), 0u) << said;
  plugin.Close();
  plugin.Unload();
#if defined(__x86_64__)
  EXPECT_FALSE(plugin.StillLoaded()) << "the library stayed loaded after Setup returned";
#else
  EXPECT_TRUE(plugin.StillLoaded()) << "the library went after Setup, which it stays for";
#endif
}

// A host that loads another library exporting Open globally first: the
// plug-in must still read the udp.ini beside its own file.
TEST_F(LoadingTest, ReadsItsOwnSettingsBesideAGlobalOpen) {
  TempDir otherDirectory;
  TempDir ownDirectory;
  std::int32_t otherPort = UnpickedPort();
  while (otherPort == port) otherPort = UnpickedPort();  // not yet bound, so it may be drawn
  LoadedPlugin other(otherDirectory, otherPort, RTLD_GLOBAL);
  LoadedPlugin own(ownDirectory, port);
  ASSERT_NE(own.Open, nullptr);
  ASSERT_NE(own.Open, other.Open) << "the test needs two copies";
  own.Open(0, &host, 0);
  own.Start();
  // Each port names itself: the event says which file was read.
  const std::string first = FirstEventFor({{otherPort, "PORT,OTHER"}, {port, "PORT,OWN"}});
  EXPECT_EQ(first, "PORT|OWN|0|");
  own.Stop();
  own.Close();
}

// Load, Open, Start, an event whose handling stops (or closes) the plug-in,
// unload, many times: Close must not return before the listener thread that
// stopped itself has left the library's code, which dlclose unmaps; an
// unload right after a Close made inside the handling must not take the code
// from under that thread either. (After that Close the loader may keep the
// library mapped until the thread's own thread-local destructors ran, so
// whether it is gone is not asked there.)
struct InsideCase {
  const char* name;
  bool closesInside;  // else it stops inside, and the host's thread closes
  int cycles;
};

class UnloadAfterTheEventTest : public LoadingTest,
                                public testing::WithParamInterface<InsideCase> {};

TEST_P(UnloadAfterTheEventTest, LeavesNoThreadInTheUnloadedCode) {
  const InsideCase& row = GetParam();
  TempDir directory;
  for (int cycle = 0; cycle < row.cycles; ++cycle) {
    LoadedPlugin plugin(directory, port);
    ASSERT_NE(plugin.Open, nullptr);
    stopOfTheLoadedPlugin = plugin.Stop;
    closeOfTheLoadedPlugin = row.closesInside ? plugin.Close : nullptr;
    onDeliver = [] {
      stopOfTheLoadedPlugin();
      if (closeOfTheLoadedPlugin) closeOfTheLoadedPlugin();
    };
    ClearRecords();
    plugin.Open(0, &host, 0);
    plugin.Start();
    ASSERT_EQ(FirstEventFor({{port, "INSIDE,I"}}), "INSIDE|I|0|") << "cycle " << cycle;
    if (!row.closesInside) plugin.Close();
    plugin.Unload();
    if (!row.closesInside) {
      ASSERT_FALSE(plugin.StillLoaded()) << "cycle " << cycle;
    }
#if defined(__x86_64__)  // elsewhere the thread keeps the library for good
    // Closed inside: the library stays loaded until that thread has ended,
    // and goes then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (plugin.StillLoaded() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(plugin.StillLoaded())
        << "cycle " << cycle << ": still loaded once the thread ended";
#endif
  }
}

INSTANTIATE_TEST_SUITE_P(Handlings, UnloadAfterTheEventTest,
                         testing::Values(InsideCase{"StopInside", false, 200},
                                         InsideCase{"CloseInside", true, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
