// The plug-in as hosts load it: a copy of libtalvex.so in a directory of its
// own, beside other libraries that export the same names, driven through its
// exports and unloaded again with dlclose.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "LoopbackFixture.h"
#include "TempDir.h"
#include "talvex.h"

namespace {

// One copy of the plug-in, loaded from `directory` beside its own udp.ini.
class LoadedPlugin {
 public:
  LoadedPlugin(const TempDir& directory, std::int32_t port, int mode = RTLD_LOCAL)
      : path_(directory.File("libtalvex.so")) {
    std::filesystem::copy_file(TALVEX_LIBRARY, path_);
    directory.Write("udp.ini", "[Setup]\nPort=" + std::to_string(port) + "\n");
    handle_ = dlopen(path_.c_str(), RTLD_NOW | mode);
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (!handle_) return;
    Open = Export<decltype(&::Open)>("Open");
    Close = Export<decltype(&::Close)>("Close");
    Start = Export<decltype(&::Start)>("Start");
    Stop = Export<decltype(&::Stop)>("Stop");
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

  // Sends `text` to `port` until an event arrives (the listener binds on its
  // own thread, after Start returned); the first event delivered.
  static std::string FirstEventFor(std::int32_t port, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + DeadlockLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      SendDatagram(port, text);
      std::unique_lock lock(mutex);
      if (changed.wait_for(lock, std::chrono::milliseconds(20), [] { return !events.empty(); })) {
        return events.front();
      }
    }
    return "(nothing arrived)";
  }

  TalvexHost host{&Deliver, nullptr};
  static inline void (*onDeliver)() = nullptr;
};

TEST_F(LoadingTest, DlcloseAfterCloseUnloadsTheLibrary) {
  TempDir directory;
  LoadedPlugin plugin(directory, port);
  ASSERT_NE(plugin.Open, nullptr);
  plugin.Open(0, &host, 0);
  plugin.Start();
  EXPECT_EQ(FirstEventFor(port, "UP,U"), "UP|U|0|");
  plugin.Stop();
  plugin.Close();
  plugin.Unload();
  EXPECT_FALSE(plugin.StillLoaded()) << "dlclose left the library mapped";
}

}  // namespace
