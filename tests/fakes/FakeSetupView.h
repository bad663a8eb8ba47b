// FakeSetupView.h - the setup dialog without a toolkit: controls are texts in
// a map, the person using it is a function run while the dialog is modal.
//
// Linked into a test instead of the platform's view, it defines
// CreateSetupView; the test says who acts (FakeSetupView::User) and reads
// what the dialog showed afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SetupView.h"

class FakeSetupView final : public SetupView {
 public:
  explicit FakeSetupView(SetupHandlers& handlers);
  ~FakeSetupView() override;

  /// What the person does while the dialog is open; the dialog closes, as
  /// by btnClose, when it returns without having closed it.
  static inline std::function<void(FakeSetupView&)> User;
  /// When false, CreateSetupView finds no dialog to show (no display).
  static inline bool Available = true;
  /// Views made so far; BringToFront calls so far.
  static inline int Created = 0;
  static inline int BroughtToFront = 0;
  /// The control texts the last view had when it was destroyed.
  static inline std::map<std::string, std::string, std::less<>> LastTexts;

  SetupHandlers& Handlers() { return handlers_; }

  /// The box texts in the order shown.
  std::vector<std::string> ErrorBoxes;
  /// SrvPort's text as the person sees it.
  std::string PortText = "9876";
  /// Where MoveTo put the dialog.
  int Left = -1;
  int Top = -1;
  /// Wake-ups that came while one was still outstanding.
  int RedundantWakes = 0;

  /// Handles wake-ups as a toolkit's loop would until `done` holds;
  /// false when a hang is evident.
  bool PumpUntil(const std::function<bool()>& done);

  std::string Text(std::string_view name) const override;
  void SetText(std::string_view name, std::string_view text) override;
  std::int32_t PortValue() const override;
  void SetPortValue(std::int32_t value) override;
  ScreenRect WorkArea() const override { return {10, 20, 1000, 700}; }
  ScreenRect OuterBounds() const override { return {0, 0, 212, 403}; }
  void MoveTo(int left, int top) override;
  void ShowModal() override;
  void Close() override { closed_ = true; }
  /// From any thread: closes as Close, and wakes a pump that waits.
  void RequestClose() override;
  /// Whether something closed the dialog (the person, or Close from outside).
  bool Closed() const { return closed_; }
  void BringToFront() override { ++BroughtToFront; }
  void ShowErrorBox(std::string_view text) override { ErrorBoxes.emplace_back(text); }
  void WakeForIncomingEvent() override;

 private:
  SetupHandlers& handlers_;
  std::map<std::string, std::string, std::less<>> texts_;
  std::atomic<bool> closed_{false};
  std::mutex wakeMutex_;
  std::condition_variable woken_;
  bool wakeOutstanding_ = false;
};
