// win32/frmSetupView.cpp - the setup dialog in plain Win32 controls.
//
// A dialog window (DefDlgProc: default button, Tab and Shift-Tab through
// IsDialogMessage, button-face background) holding user32's statics, edits
// and buttons and comctl32's up-down control. Controls inside a group box are
// the dialog's own children placed at the group box's origin plus their
// offset, so their notifications reach the dialog directly.
#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ErrorBox.h"
#include "SetupLayout.h"
#include "SetupView.h"

namespace {

constexpr char FontFace[] = "MS Sans Serif";
constexpr int FontHeight = -11;

// Posted by WakeForIncomingEvent; carries nothing, so a message dropped with
// the window loses nothing but a wake-up.
constexpr UINT WM_INCOMINGEVENT = WM_APP + 1;
// Posted by RequestClose and BringToFront, which may come from any thread:
// only the dialog's own thread touches its windows.
constexpr UINT WM_CLOSEREQUEST = WM_APP + 2;
constexpr UINT WM_FRONTREQUEST = WM_APP + 3;

constexpr int FirstControlId = 100;

// The dialog's window: a popup with a caption, a fixed dialog frame and the
// system menu alone, no minimise or maximise box.
constexpr DWORD DialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_3DLOOK;
constexpr DWORD DialogExStyle = WS_EX_DLGMODALFRAME;

struct WindowKind {
  const char* windowClass;
  DWORD style;
  DWORD exStyle;
};

WindowKind WindowKindOf(ControlKind kind) {
  // Labels show their text as it is: an event's '&' is no accelerator.
  constexpr DWORD label = WS_CHILD | WS_VISIBLE | SS_NOPREFIX;
  constexpr DWORD edit = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | ES_AUTOHSCROLL;
  constexpr DWORD button = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP;
  switch (kind) {
    case ControlKind::GroupBox:
      return {"BUTTON", WS_CHILD | WS_VISIBLE | WS_GROUP | BS_GROUPBOX, 0};
    case ControlKind::Label:
      return {"STATIC", label | SS_LEFTNOWORDWRAP, 0};
    case ControlKind::WrappedLabel:
      return {"STATIC", label | SS_LEFT, 0};
    case ControlKind::Edit:
      return {"EDIT", edit, WS_EX_CLIENTEDGE};
    case ControlKind::PortBox:
      return {"EDIT", edit, WS_EX_CLIENTEDGE};
    case ControlKind::Button:
      return {"BUTTON", button | BS_PUSHBUTTON, 0};
    case ControlKind::DefaultButton:
      return {"BUTTON", button | BS_DEFPUSHBUTTON, 0};
  }
  return {};
}

// The handle of the code's own module: the plug-in, wherever it is loaded.
HINSTANCE OwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&OwnModule), &module);
  return module;
}

std::int32_t ClampPort(std::int32_t value) { return std::clamp(value, PortMinimum, PortMaximum); }

std::string WindowText(HWND window) {
  std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
  const int length = GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(std::max(length, 0)));
  return text;
}

// SrvPort takes as typed only digits, signs and the locale's decimal
// separator; control characters (Backspace, Ctrl+C, ...) pass as well.
bool AcceptedPortCharacter(char character) {
  char separator[4] = {};
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, sizeof separator) == 0) {
    separator[0] = '.';
  }
  const auto code = static_cast<unsigned char>(character);
  return code < 32 || PortBoxAccepts(character, separator[0]);
}

LRESULT CALLBACK PortEditFilter(HWND edit, UINT message, WPARAM wParam, LPARAM lParam,
                                UINT_PTR /*id*/, DWORD_PTR /*data*/) {
  if (message == WM_CHAR && !AcceptedPortCharacter(static_cast<char>(wParam))) {
    MessageBeep(0);
    return 0;
  }
  return DefSubclassProc(edit, message, wParam, lParam);
}

// The clipboard's text, or "" when it holds none.
std::string ClipboardText(HWND owner) {
  std::string text;
  if (!IsClipboardFormatAvailable(CF_TEXT) || !OpenClipboard(owner)) return text;
  if (HANDLE data = GetClipboardData(CF_TEXT)) {
    if (const auto* characters = static_cast<const char*>(GlobalLock(data))) {
      text = characters;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

// A paste into a one-line edit takes the clipboard's first line only: the
// edit's own paste keeps a lone CR (Wine's cuts only at LF), and a value
// with a line break would reach udp.ini.
LRESULT CALLBACK FirstLinePaste(HWND edit, UINT message, WPARAM wParam, LPARAM lParam,
                                UINT_PTR /*id*/, DWORD_PTR /*data*/) {
  if (message != WM_PASTE) return DefSubclassProc(edit, message, wParam, lParam);
  std::string line = ClipboardText(edit);
  line.resize(std::min(line.size(), line.find_first_of("\r\n")));
  SendMessageA(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(line.c_str()));
  return 0;
}

class Win32SetupView final : public SetupView {
 public:
  explicit Win32SetupView(SetupHandlers& handlers) : handlers_(handlers) {}
  ~Win32SetupView() override;
  Win32SetupView(const Win32SetupView&) = delete;
  Win32SetupView& operator=(const Win32SetupView&) = delete;

  /// Makes the window and its controls; false, with the reason on the error
  /// stream, when the system refuses.
  bool Create();

  std::string Text(std::string_view name) const override;
  void SetText(std::string_view name, std::string_view text) override;
  std::int32_t PortValue() const override;
  void SetPortValue(std::int32_t value) override;
  ScreenRect WorkArea() const override;
  ScreenRect OuterBounds() const override;
  void MoveTo(int left, int top) override;
  void ShowModal() override;
  void Close() override;
  void RequestClose() override { PostMessageA(dialog_, WM_CLOSEREQUEST, 0, 0); }
  void BringToFront() override { PostMessageA(dialog_, WM_FRONTREQUEST, 0, 0); }
  void ShowErrorBox(std::string_view text) override;
  void WakeForIncomingEvent() override;

 private:
  static INT_PTR CALLBACK DialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  bool HandleCommand(int id, int code);
  bool HandleNotify(const NMHDR& header);

  bool CreateDialogWindow();
  void SetClientSize();
  bool CreateControl(int index, const ControlRow& row);
  bool AttachUpDown(HWND edit, const RECT& whole);
  void SizeLabelToText(HWND label);
  HWND Control(std::string_view name) const;
  void LeavePortEdit();

  void DisableHostWindows();
  static BOOL CALLBACK CollectHostWindow(HWND window, LPARAM context);
  void EnableHostWindows();
  void RunModalLoop();

  SetupHandlers& handlers_;
  HWND dialog_ = nullptr;
  HFONT font_ = nullptr;
  std::map<std::string, HWND, std::less<>> controls_;
  std::map<int, const ControlRow*> rowsById_;
  HWND portEdit_ = nullptr;
  HWND portUpDown_ = nullptr;
  bool closeRequested_ = false;
  std::vector<HWND> disabledHostWindows_;
  // Set while a wake-up is on its way, so a burst of events posts one.
  std::atomic<bool> wakePending_{false};
};

Win32SetupView::~Win32SetupView() {
  // Posted wake-ups die with the window: the system drops what is queued
  // for a window that no longer exists.
  if (dialog_) DestroyWindow(dialog_);
  if (font_) DeleteObject(font_);
}

bool Win32SetupView::Create() {
  const INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_UPDOWN_CLASS};
  if (!InitCommonControlsEx(&classes)) {
    std::fprintf(stderr, "Talvex: the up-down control is not available\n");
    return false;
  }
  font_ = CreateFontA(FontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                      DEFAULT_PITCH | FF_DONTCARE, FontFace);
  if (!font_ || !CreateDialogWindow()) return false;
  for (int index = 0; index < static_cast<int>(std::size(SetupLayout)); ++index) {
    if (!CreateControl(index, SetupLayout[index])) return false;
  }
  SendMessageA(dialog_, DM_SETDEFID, static_cast<WPARAM>(GetDlgCtrlID(Control("btnClose"))), 0);
  return true;
}

bool Win32SetupView::CreateDialogWindow() {
  // An empty in-memory template: the real dialog manager, controls added
  // afterwards in pixels. Fixed part, then empty menu, class and title.
  alignas(DWORD) WORD dialogTemplate[16] = {};
  DLGTEMPLATE header{};
  header.style = DialogStyle;
  header.dwExtendedStyle = DialogExStyle;
  constexpr std::size_t fixedPart = offsetof(DLGTEMPLATE, cy) + sizeof header.cy;
  static_assert(fixedPart + 3 * sizeof(WORD) <= sizeof dialogTemplate);
  std::memcpy(dialogTemplate, &header, fixedPart);
  dialog_ =
      CreateDialogIndirectParamA(OwnModule(), reinterpret_cast<LPCDLGTEMPLATEA>(dialogTemplate),
                                 nullptr, &DialogProcedure, reinterpret_cast<LPARAM>(this));
  if (!dialog_) {
    std::fprintf(stderr, "Talvex: cannot create the setup dialog: error %lu\n", GetLastError());
    return false;
  }
  SetWindowTextA(dialog_, SetupCaption);
  SetClientSize();
  return true;
}

void Win32SetupView::SetClientSize() {
  RECT outer{0, 0, SetupClientWidth, SetupClientHeight};
  AdjustWindowRectEx(&outer, DialogStyle, FALSE, DialogExStyle);
  SetWindowPos(dialog_, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Frames differ between systems and themes: correct by what came out.
  RECT client{};
  GetClientRect(dialog_, &client);
  const int extraWidth = SetupClientWidth - client.right;
  const int extraHeight = SetupClientHeight - client.bottom;
  if (extraWidth != 0 || extraHeight != 0) {
    SetWindowPos(dialog_, nullptr, 0, 0, outer.right - outer.left + extraWidth,
                 outer.bottom - outer.top + extraHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

bool Win32SetupView::CreateControl(int index, const ControlRow& row) {
  // Position within the dialog: the offsets of every enclosing group box.
  RECT place{row.left, row.top, row.left + row.width, row.top + row.height};
  for (const char* parent = row.parent; parent;) {
    const auto* enclosing =
        std::find_if(std::begin(SetupLayout), std::end(SetupLayout),
                     [&](const ControlRow& r) { return !std::strcmp(r.name, parent); });
    OffsetRect(&place, enclosing->left, enclosing->top);
    parent = enclosing->parent;
  }
  const WindowKind kind = WindowKindOf(row.kind);
  const int id = FirstControlId + index;
  HWND control = CreateWindowExA(
      kind.exStyle, kind.windowClass, row.text, kind.style, place.left, place.top, row.width,
      row.height, dialog_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), OwnModule(), nullptr);
  if (!control) {
    std::fprintf(stderr, "Talvex: cannot create the control %s: error %lu\n", row.name,
                 GetLastError());
    return false;
  }
  SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  controls_.emplace(row.name, control);
  rowsById_.emplace(id, &row);
  if (row.kind == ControlKind::Label) SizeLabelToText(control);
  if (row.kind == ControlKind::Edit || row.kind == ControlKind::PortBox) {
    SetWindowSubclass(control, &FirstLinePaste, 0, 0);
  }
  if (row.kind == ControlKind::PortBox) {
    portEdit_ = control;
    SetWindowSubclass(control, &PortEditFilter, 0, 0);
    return AttachUpDown(control, place);
  }
  return true;
}

// The up-down aligns itself to its buddy's right edge and overlaps the
// buddy's border, which leaves the pair narrower than the edit was. Keep the
// width it chose and that overlap, and place both so that together they
// cover `whole` exactly.
bool Win32SetupView::AttachUpDown(HWND edit, const RECT& whole) {
  portUpDown_ =
      CreateWindowExA(0, UPDOWN_CLASSA, "",
                      WS_CHILD | WS_VISIBLE | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0,
                      0, 0, 0, dialog_, nullptr, OwnModule(), nullptr);
  if (!portUpDown_) {
    std::fprintf(stderr, "Talvex: cannot create the up-down control: error %lu\n", GetLastError());
    return false;
  }
  SendMessageA(portUpDown_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  SendMessageA(portUpDown_, UDM_SETRANGE32, PortMinimum, PortMaximum);
  SendMessageA(portUpDown_, UDM_SETBUDDY, reinterpret_cast<WPARAM>(edit), 0);
  RECT editRect{};
  RECT upDownRect{};
  GetWindowRect(edit, &editRect);
  GetWindowRect(portUpDown_, &upDownRect);
  const int overlap = std::max(0L, editRect.right - upDownRect.left);
  const int upDownWidth = upDownRect.right - upDownRect.left;
  const int height = whole.bottom - whole.top;
  const int upDownLeft = whole.right - upDownWidth;
  SetWindowPos(portUpDown_, nullptr, upDownLeft, whole.top, upDownWidth, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  SetWindowPos(edit, nullptr, whole.left, whole.top, upDownLeft - whole.left + overlap, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  SendMessageA(portUpDown_, UDM_SETPOS32, 0, PortBoxValue(WindowText(edit)));
  return true;
}

// A label as wide and as high as its text in the dialog's font.
void Win32SetupView::SizeLabelToText(HWND label) {
  const std::string text = WindowText(label);
  HDC context = GetDC(label);
  const HGDIOBJ previous = SelectObject(context, font_);
  SIZE size{};
  GetTextExtentPoint32A(context, text.data(), static_cast<int>(text.size()), &size);
  if (text.empty()) {
    TEXTMETRICA metrics{};
    GetTextMetricsA(context, &metrics);
    size.cy = metrics.tmHeight;
  }
  SelectObject(context, previous);
  ReleaseDC(label, context);
  SetWindowPos(label, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(label, nullptr, TRUE);
}

HWND Win32SetupView::Control(std::string_view name) const {
  const auto found = controls_.find(name);
  if (found != controls_.end()) return found->second;
  std::fprintf(stderr, "Talvex: the setup dialog has no control %.*s\n",
               static_cast<int>(name.size()), name.data());
  return nullptr;
}

std::string Win32SetupView::Text(std::string_view name) const {
  const HWND control = Control(name);
  return control ? WindowText(control) : std::string();
}

void Win32SetupView::SetText(std::string_view name, std::string_view text) {
  const HWND control = Control(name);
  if (!control) return;
  SetWindowTextA(control, std::string(text).c_str());
  const auto row = rowsById_.find(GetDlgCtrlID(control));
  if (row != rowsById_.end() && row->second->kind == ControlKind::Label) SizeLabelToText(control);
}

std::int32_t Win32SetupView::PortValue() const { return PortBoxValue(WindowText(portEdit_)); }

void Win32SetupView::SetPortValue(std::int32_t value) {
  const std::int32_t port = ClampPort(value);
  SetWindowTextA(portEdit_, std::to_string(port).c_str());
  SendMessageA(portUpDown_, UDM_SETPOS32, 0, port);
}

// Leaving SrvPort brings an integer into range; other text stays as typed
// and reads as the minimum.
void Win32SetupView::LeavePortEdit() {
  const std::string typed = WindowText(portEdit_);
  if (PortBoxTextOnLeaving(typed) != typed) SetPortValue(PortBoxValue(typed));
}

ScreenRect Win32SetupView::WorkArea() const {
  RECT area{};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
  return {area.left, area.top, area.right - area.left, area.bottom - area.top};
}

ScreenRect Win32SetupView::OuterBounds() const {
  RECT outer{};
  GetWindowRect(dialog_, &outer);
  return {outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top};
}

void Win32SetupView::MoveTo(int left, int top) {
  SetWindowPos(dialog_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32SetupView::ShowModal() {
  closeRequested_ = false;
  DisableHostWindows();
  handlers_.FormShow();
  ShowWindow(dialog_, SW_SHOW);
  SetForegroundWindow(dialog_);
  SendMessageA(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(portEdit_), TRUE);
  RunModalLoop();
  // The host's windows first, so that activation returns to them and not
  // to some other program's window.
  EnableHostWindows();
  ShowWindow(dialog_, SW_HIDE);
}

void Win32SetupView::RunModalLoop() {
  MSG message;
  while (!closeRequested_) {
    const BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got == -1) break;
    if (got == 0) {
      // The host is quitting: end the dialog and leave the quit request for
      // the host's own loop.
      PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    if (IsDialogMessageA(dialog_, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

void Win32SetupView::Close() {
  closeRequested_ = true;
  // Wakes the modal loop should it be waiting, e.g. when a nested loop ran
  // this.
  PostMessageA(dialog_, WM_NULL, 0, 0);
}

void Win32SetupView::ShowErrorBox(std::string_view text) { ShowError(text); }

void Win32SetupView::WakeForIncomingEvent() {
  if (wakePending_.exchange(true)) return;
  PostMessageA(dialog_, WM_INCOMINGEVENT, 0, 0);
}

// Only what the user can use: visible, enabled top-level windows of this
// thread. Hidden helpers (such as the input method's window) stay as they are.
void Win32SetupView::DisableHostWindows() {
  disabledHostWindows_.clear();
  EnumThreadWindows(GetCurrentThreadId(), &CollectHostWindow, reinterpret_cast<LPARAM>(this));
  for (HWND window : disabledHostWindows_) EnableWindow(window, FALSE);
}

BOOL CALLBACK Win32SetupView::CollectHostWindow(HWND window, LPARAM context) {
  auto* self = reinterpret_cast<Win32SetupView*>(context);
  if (window != self->dialog_ && IsWindowVisible(window) && IsWindowEnabled(window)) {
    self->disabledHostWindows_.push_back(window);
  }
  return TRUE;
}

void Win32SetupView::EnableHostWindows() {
  for (HWND window : disabledHostWindows_) {
    if (IsWindow(window)) EnableWindow(window, TRUE);
  }
  disabledHostWindows_.clear();
}

INT_PTR CALLBACK Win32SetupView::DialogProcedure(HWND dialog, UINT message, WPARAM wParam,
                                                 LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(dialog, DWLP_USER, lParam);
    return FALSE;  // focus is set when the dialog is shown
  }
  auto* self = reinterpret_cast<Win32SetupView*>(GetWindowLongPtrA(dialog, DWLP_USER));
  if (message == WM_DESTROY) SetWindowLongPtrA(dialog, DWLP_USER, 0);
  return self && self->HandleMessage(message, wParam, lParam);
}

bool Win32SetupView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      return HandleCommand(LOWORD(wParam), HIWORD(wParam));
    case WM_NOTIFY:
      return HandleNotify(*reinterpret_cast<const NMHDR*>(lParam));
    case WM_CLOSE:  // Alt-F4, the system menu's Close, the caption's button
      handlers_.btnCloseClick();
      return true;
    case WM_CLOSEREQUEST:
      Close();
      return true;
    case WM_FRONTREQUEST:
      BringWindowToTop(dialog_);
      SetForegroundWindow(dialog_);
      return true;
    case WM_INCOMINGEVENT:
      wakePending_ = false;  // before reading: a later event posts again
      handlers_.ShowPendingEvent();
      return true;
    default:
      return false;
  }
}

bool Win32SetupView::HandleCommand(int id, int code) {
  const auto row = rowsById_.find(id);
  if (row == rowsById_.end()) return false;  // IDCANCEL (Escape): no button is the cancel one
  const std::string_view name = row->second->name;
  if (code == EN_KILLFOCUS && name == "SrvPort") {
    LeavePortEdit();
  } else if (code == BN_CLICKED && name == "btnRestart") {
    handlers_.Restart();
  } else if (code == BN_CLICKED && name == "btnCheck") {
    handlers_.btnCheckClick();
  } else if (code == BN_CLICKED && name == "btnClose") {
    handlers_.btnCloseClick();
  } else {
    return false;
  }
  return true;
}

// The up-down's own position is not the value: SrvPort's text is. Step from
// what the box reads and keep the up-down from changing anything itself.
bool Win32SetupView::HandleNotify(const NMHDR& header) {
  if (header.hwndFrom != portUpDown_ || header.code != UDN_DELTAPOS) return false;
  const auto& change = reinterpret_cast<const NMUPDOWN&>(header);
  SetPortValue(PortValue() + change.iDelta);
  SetWindowLongPtrA(dialog_, DWLP_MSGRESULT, TRUE);
  return true;
}

}  // namespace

std::unique_ptr<SetupView> CreateSetupView(SetupHandlers& handlers) {
  auto view = std::make_unique<Win32SetupView>(handlers);
  if (!view->Create()) return nullptr;
  return view;
}
