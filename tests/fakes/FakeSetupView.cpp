// FakeSetupView.cpp - the fake view and the CreateSetupView that makes it.
#include "FakeSetupView.h"

FakeSetupView::FakeSetupView(SetupHandlers& handlers)
    : handlers_(handlers),
      // The texts the controls are made with.
      texts_{{"BoundIP", "127.0.0.1"},
             {"Host", "127.0.0.1"},
             {"Event", "TEST,EVENT,1,'Testing','Extended','Parameters',2147483647"},
             {"btnRestart", "Restart"},
             {"lblType", "<none>"},
             {"lblID", "<none>"},
             {"lblParam", "<none>"},
             {"ECount", "<none>"}} {
  for (const char* slot : {"0", "1", "2", "3"}) {
    texts_[std::string("E") + slot + "Type"] = "N";
    texts_[std::string("E") + slot + "Val"] = "<none>";
  }
  ++Created;
}

// Moved, not copied: a destructor must not allocate (it may run after a failed one).
FakeSetupView::~FakeSetupView() { LastTexts = std::move(texts_); }

bool FakeSetupView::PumpUntil(const std::function<bool()>& done) {
  const auto deadlockLimit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    {
      std::unique_lock lock(wakeMutex_);
      if (!woken_.wait_until(lock, deadlockLimit, [this] { return wakeOutstanding_; }))
        return false;
      wakeOutstanding_ = false;
    }
    handlers_.ShowPendingEvent();
  }
  return true;
}

std::string FakeSetupView::Text(std::string_view name) const {
  const auto found = texts_.find(name);
  return found == texts_.end() ? "?" + std::string(name) : found->second;
}

void FakeSetupView::SetText(std::string_view name, std::string_view text) {
  texts_[std::string(name)] = text;
}

std::int32_t FakeSetupView::PortValue() const { return PortBoxValue(PortText); }

void FakeSetupView::SetPortValue(std::int32_t value) {
  PortText = std::to_string(PortBoxValue(std::to_string(value)));
}

void FakeSetupView::MoveTo(int left, int top) {
  Left = left;
  Top = top;
}

void FakeSetupView::ShowModal() {
  handlers_.FormShow();
  if (User) User(*this);
  if (!closed_) handlers_.btnCloseClick();
}

void FakeSetupView::RequestClose() {
  closed_ = true;
  std::lock_guard lock(wakeMutex_);
  wakeOutstanding_ = true;
  woken_.notify_all();
}

void FakeSetupView::WakeForIncomingEvent() {
  std::lock_guard lock(wakeMutex_);
  if (wakeOutstanding_) ++RedundantWakes;
  wakeOutstanding_ = true;
  woken_.notify_all();
}

std::unique_ptr<SetupView> CreateSetupView(SetupHandlers& handlers) {
  if (!FakeSetupView::Available) return nullptr;
  return std::make_unique<FakeSetupView>(handlers);
}
