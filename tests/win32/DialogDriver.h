// DialogDriver.h - the setup dialog as a user meets it, driven from a thread
// other than the dialog's: find it by its caption, hold it against the
// layout's table, type, click, read the labels, take a screenshot, close it.
//
// Nothing here blocks on the dialog's thread: clicks are posted, since a
// click's handler may open an error box that only this driver can dismiss.
// Every check collects a line of what was found instead of asserting, so a
// driver thread never calls into GoogleTest.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

/// The dialog's caption, by which a user (and the driver) finds it.
inline constexpr char DialogCaption[] = "Talvex v1.01";

class DialogDriver {
 public:
  /// Waits for the visible dialog; Found() is false after the deadlock limit.
  DialogDriver();

  bool Found() const { return dialog_ != nullptr; }
  HWND Dialog() const { return dialog_; }
  /// A control by its name in the layout; "SrvPortUpDown" for SrvPort's
  /// up-down buttons.
  HWND Control(std::string_view name) const;

  /// What differs from the layout: class, position relative to the parent,
  /// size and text of each control, SrvPort's edit and up-down together.
  std::vector<std::string> LayoutProblems() const;
  /// Labels that sized themselves to their text are as large as the text
  /// they show now, in their font.
  std::vector<std::string> LabelSizeProblems() const;
  /// What differs in the window itself: caption, client size, frame and
  /// boxes, font of every control, default button, background colour.
  std::vector<std::string> WindowProblems() const;
  /// Tab and Shift-Tab order, as the dialog manager walks it.
  std::vector<std::string> TabOrderProblems() const;

  std::string Text(std::string_view name) const;
  /// Replaces the text of an edit as typed: select all, then one character
  /// at a time through the edit's own keyboard handling.
  void Type(std::string_view name, std::string_view text) const;
  /// A key pressed in the control that has the focus, through the dialog's
  /// message loop (Tab, Enter, the arrows).
  void PressKey(UINT key) const;
  /// Presses a key in `name`'s window itself (the edit's up/down arrows).
  void PressKeyIn(std::string_view name, UINT key) const;
  /// Posts a click: the handler runs on the dialog's thread meanwhile.
  void Click(std::string_view name) const;
  /// The control with the keyboard focus on the dialog's thread.
  HWND Focus() const;
  std::string NameOf(HWND control) const;

  /// Waits until `name` has the keyboard focus; false after the limit.
  bool WaitForFocus(std::string_view name) const;
  /// Waits until `name` reads `text`; false after the deadlock limit.
  bool WaitForText(std::string_view name, std::string_view text) const;
  /// Waits for an error box captioned "Talvex", returns its text and
  /// dismisses it; "(no box)" after the deadlock limit.
  static std::string DismissErrorBox();
  /// Waits until the dialog is gone or hidden; false after the limit.
  bool WaitUntilClosed() const;

  /// Writes the dialog as the screen shows it, frame included, as a BMP
  /// beside the test program, where dialog-test.sh makes a PNG of it.
  bool SaveScreenshot() const;

 private:
  HWND dialog_ = nullptr;
  std::vector<HWND> children_;  // in creation (tab) order
};
