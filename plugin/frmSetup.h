// frmSetup.h - the setup dialog's behaviour, free of any toolkit.
//
// TSetupForm answers the view's calls (SetupView.h): it fills the dialog,
// runs the dialog's own listener, sends the test datagram and writes the
// settings. The view it gets from CreateSetupView draws the controls; tests
// hand it a fake one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "SetupView.h"
#include "talvex.h"

/// One event as the dialog's labels show it.
struct IncomingEventTexts {
  std::string Type;
  std::string ID;
  std::string Param;                     // signed decimal
  std::string Count;                     // decimal
  std::array<std::string, 4> SlotKind;   // "N" past Count, else "S" or "D"
  std::array<std::string, 4> SlotValue;  // "<none>" past Count; integers unsigned
};

/// The texts for one event; a self-contained copy, so it outlives the
/// parser's strings.
IncomingEventTexts FormatIncomingEvent(std::string_view EventType, std::string_view EventID,
                                       std::int32_t Param, const TExtParams& Ext);

class TSetupForm final : public SetupHandlers {
 public:
  /// The Setup export: shows the dialog modally and returns once it closed,
  /// the plug-in then back as Started records. While a dialog is open, it
  /// only brings that one to the front. Before the first Open it says that
  /// Open comes first; after Close it does nothing.
  static void Setup();

  /// The dialog listener's handler, on the listener thread: keeps the event
  /// as the latest pending one and wakes the dialog's thread, unless a
  /// wake-up is already on its way.
  static void ShowIncomingEvent(std::string_view EventType, std::string_view EventID,
                                std::int32_t Param, const TExtParams& Ext);

  // The view calls these from its toolkit's callbacks: each one keeps any
  // exception from leaving (Boundary.h).
  void FormShow() override;
  void Restart() override;
  void btnCheckClick() override;
  void btnCloseClick() override;
  void ShowPendingEvent() override;

 private:
  TSetupForm() = default;

  void ShowDialog();
  // How Close ends the dialog: Close made while it is open (from a host's
  // timer, say) must not leave it showing for a plug-in that is gone. Both
  // come from any thread, under SetupFormMutex: the view's own thread acts.
  static void CloseView(TSetupForm& form);
  static void BringViewToFront(TSetupForm& form);
  void PlaceAndFill();
  void RestartListener();
  void SendTestEvent();
  void TakePendingEvent();

  void ClearIncomingLabels();
  void ApplyIncomingEvent(const IncomingEventTexts& texts);
  void KeepPendingEvent(IncomingEventTexts texts);
  void DropPendingEvent();
  bool ProbeAddress(const std::string& ip, std::int32_t port, const std::string& groupInterface);
  void ShowSocketError();
  /// Off Windows also names what failed: the field and its address.
  void ShowSocketError(std::string_view subject);
  bool WriteOrShow(std::string_view key, std::string_view value);
  bool WriteOrShow(std::string_view key, std::int32_t value);

  std::unique_ptr<SetupView> view_;  // set under SetupFormMutex
  bool closeRequested_ = false;      // under SetupFormMutex
  std::mutex pendingMutex_;
  std::optional<IncomingEventTexts> pending_;
  bool wakeRequested_ = false;
};
