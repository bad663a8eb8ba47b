// SeamLibrary.cpp - what a test build of the plug-in adds to its exports: a
// seam at each step of each entry point, the error box, and a dialog without
// a window whose modal loop a test can end from any thread.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ErrorBox.h"
#include "Plugin.h"
#include "SetupView.h"

namespace {

void (*errorBox)(const char* text) = nullptr;
void (*modalHook)(int entering) = nullptr;

void ShowThroughTest(std::string_view text) {
  if (errorBox) errorBox(std::string(text).c_str());
}

class SeamView;
std::mutex viewsMutex;
std::vector<SeamView*> openViews;

// The dialog's behaviour needs controls with texts; the person is the test,
// which only ever closes it.
class SeamView final : public SetupView {
 public:
  explicit SeamView(SetupHandlers& handlers) : handlers_(handlers) {
    std::lock_guard lock(viewsMutex);
    openViews.push_back(this);
  }
  ~SeamView() override {
    std::lock_guard lock(viewsMutex);
    std::erase(openViews, this);
  }

  std::string Text(std::string_view name) const override {
    const auto found = texts_.find(name);
    if (found != texts_.end()) return found->second;
    return name == "BoundIP" || name == "Host" ? "127.0.0.1" : "";
  }
  void SetText(std::string_view name, std::string_view text) override {
    texts_[std::string(name)] = text;
  }
  std::int32_t PortValue() const override { return PortBoxValue(port_); }
  void SetPortValue(std::int32_t value) override { port_ = std::to_string(value); }
  ScreenRect WorkArea() const override { return {0, 0, 800, 600}; }
  ScreenRect OuterBounds() const override { return {0, 0, 212, 403}; }
  void MoveTo(int, int) override {}

  void ShowModal() override {
    handlers_.FormShow();
    if (modalHook) modalHook(1);
    std::unique_lock lock(mutex_);
    while (!closed_) {
      changed_.wait(lock, [this] { return closed_ || woken_; });
      if (std::exchange(woken_, false)) {
        lock.unlock();
        handlers_.ShowPendingEvent();
        lock.lock();
      }
    }
    lock.unlock();
    if (modalHook) modalHook(0);
  }
  void Close() override { RequestClose(); }
  void RequestClose() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void BringToFront() override {}
  void ShowErrorBox(std::string_view text) override { ShowError(text); }
  void WakeForIncomingEvent() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_all();
  }

 private:
  SetupHandlers& handlers_;
  std::map<std::string, std::string, std::less<>> texts_;
  std::string port_ = "9876";
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace

std::unique_ptr<SetupView> CreateSetupView(SetupHandlers& handlers) {
  return std::make_unique<SeamView>(handlers);
}

extern "C" {

/// `hook(call, step)` at each step of each entry point (Plugin.h's
/// EntryCall and EntryStep), on the calling thread.
__attribute__((visibility("default"))) void TalvexSeamSetStepHook(void (*hook)(int, int)) {
  static void (*stepHook)(int, int) = nullptr;
  stepHook = hook;
  SetEntryStepHook(
      hook ? +[](EntryCall call,
                 EntryStep step) { stepHook(static_cast<int>(call), static_cast<int>(step)); }
           : nullptr);
}

/// Every error box's text goes to `show` instead of the error stream.
__attribute__((visibility("default"))) void TalvexSeamSetErrorBox(void (*show)(const char*)) {
  errorBox = show;
  SetErrorBox(show ? &ShowThroughTest : nullptr);
}

/// `hook(1)` as a dialog's modal loop begins, `hook(0)` as it ends, on its thread.
__attribute__((visibility("default"))) void TalvexSeamSetModalHook(void (*hook)(int)) {
  modalHook = hook;
}

/// Ends every open dialog, as its Close button would; from any thread.
/// Returns how many were open.
__attribute__((visibility("default"))) int TalvexSeamCloseDialogs() {
  std::lock_guard lock(viewsMutex);
  for (SeamView* view : openViews) view->RequestClose();
  return static_cast<int>(openViews.size());
}

}  // extern "C"
