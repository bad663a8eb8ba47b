// SetupView.h - what the setup dialog's behaviour needs of a toolkit's window.
//
// frmSetup.cpp holds the dialog's behaviour, free of any toolkit. A view
// (win32/frmSetupView.cpp in Win32 controls, fltk/frmSetupView.cpp in FLTK)
// builds the controls at their fixed places, forwards the user's actions to
// SetupHandlers and does what frmSetup asks of it; tests drive frmSetup
// through a fake view. Every call in either direction happens on the
// dialog's thread (the one that called Setup), except WakeForIncomingEvent,
// RequestClose and BringToFront.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

/// A rectangle in screen pixels.
struct ScreenRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

/// What the view calls when the user acts, or when it is its turn.
class SetupHandlers {
 public:
  /// The dialog is about to appear: place it, fill it, start its listener.
  virtual void FormShow() = 0;
  /// btnRestart was clicked.
  virtual void Restart() = 0;
  /// btnCheck ("Send") was clicked.
  virtual void btnCheckClick() = 0;
  /// btnClose was clicked, Enter pressed, or the window asked to close
  /// (Alt-F4, the system menu, the window manager's close button).
  virtual void btnCloseClick() = 0;
  /// Answers WakeForIncomingEvent: on the dialog's thread, the labels take
  /// the latest event's texts.
  virtual void ShowPendingEvent() = 0;

 protected:
  ~SetupHandlers() = default;
};

class SetupView {
 public:
  virtual ~SetupView() = default;

  /// The text of the control called `name`: "BoundIP", "Host", "Event",
  /// "btnRestart", "lblType", "lblID", "lblParam", "ECount", "E0Type" to
  /// "E3Type", "E0Val" to "E3Val".
  virtual std::string Text(std::string_view name) const = 0;
  virtual void SetText(std::string_view name, std::string_view text) = 0;

  /// SrvPort's value: the integer in its box, or 1 (its minimum) when the
  /// text is not one, kept within 1 to 65535.
  virtual std::int32_t PortValue() const = 0;
  /// Sets SrvPort, brought into 1 to 65535.
  virtual void SetPortValue(std::int32_t value) = 0;

  /// The screen's work area, and where the dialog is with its frame.
  virtual ScreenRect WorkArea() const = 0;
  virtual ScreenRect OuterBounds() const = 0;
  /// Moves the dialog's outer top-left corner.
  virtual void MoveTo(int left, int top) = 0;

  /// Shows the dialog, modal for the host; calls FormShow as it appears and
  /// returns once Close was called.
  virtual void ShowModal() = 0;
  /// Ends ShowModal; on the dialog's thread.
  virtual void Close() = 0;
  /// Safe from any thread: the dialog's own thread soon closes the dialog,
  /// as Close would, even while no event reaches its loop.
  virtual void RequestClose() = 0;
  /// Safe from any thread: the dialog's own thread soon brings it to the
  /// front.
  virtual void BringToFront() = 0;

  /// A failure in one of the handlers: the error box, shown modally on the
  /// dialog's thread.
  virtual void ShowErrorBox(std::string_view text) = 0;

  /// Safe from any thread: soon calls ShowPendingEvent on the dialog's
  /// thread. Wake-ups that come before it ran may be merged into one. Once
  /// the view is destroyed nothing it scheduled runs.
  virtual void WakeForIncomingEvent() = 0;
};

/// SrvPort's rules, the same in every view: the value of its text is the
/// integer in it, or 1 (the minimum) when the text is not an integer, kept
/// within 1 to 65535.
inline constexpr std::int32_t PortMinimum = 1;
inline constexpr std::int32_t PortMaximum = 65535;
std::int32_t PortBoxValue(std::string_view text);
/// Whether SrvPort takes `typed` as a typed character: digits, the signs and
/// the locale's `decimalSeparator`.
bool PortBoxAccepts(char typed, char decimalSeparator);
/// SrvPort's text once the focus leaves it: an integer out of range becomes
/// the nearest bound; any other text stays as it is (98.76 stays, reading 1).
std::string PortBoxTextOnLeaving(std::string_view text);

/// Makes the platform's view. nullptr when no dialog can be shown here (no
/// display, or the dialog's module is missing); the reason has then been
/// written to the error stream.
std::unique_ptr<SetupView> CreateSetupView(SetupHandlers& handlers);
