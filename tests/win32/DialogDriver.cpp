// DialogDriver.cpp - finding, checking and driving the real setup dialog.
#include "DialogDriver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

// Long enough to mean a deadlock on the slowest machine, never a slow pass.
constexpr DWORD DeadlockMilliseconds = 30000;
constexpr DWORD PollMilliseconds = 20;

enum class Sizing {
  Fixed,       // exactly the table's size
  ToText,      // as wide and high as its text in its font
  WithUpDown,  // SrvPort's edit: with its up-down it covers the table's place
  UpDown,      // checked together with its edit
};

struct Expected {
  const char* name;
  const char* windowClass;
  const char* parent;  // nullptr for the dialog
  int left, top, width, height;
  const char* text;
  Sizing sizing = Sizing::Fixed;
};

constexpr const char* DefaultEvent = "TEST,EVENT,1,'Testing','Extended','Parameters',2147483647";
constexpr const char* Attention =
    "Attention! If you set 0.0.0.0 here, use firewall, to prevent abuse and spam. Allow only "
    "those IP, from where you want to receive events.";
constexpr Sizing ToText = Sizing::ToText;

// The dialog's children in the order they were made, which is the tab order,
// as they are when it opens. Labels' sizes are those their texts have in
// MS Sans Serif 8.
const Expected Layout[] = {
    {"GroupBox1", "Button", nullptr, 0, 0, 201, 121, " Server "},
    {"Label1", "Static", "GroupBox1", 8, 16, 22, 13, "Port:", ToText},
    {"SrvPort", "Edit", "GroupBox1", 40, 16, 73, 22, nullptr, Sizing::WithUpDown},
    {"SrvPortUpDown", "msctls_updown32", "GroupBox1", 0, 0, 0, 0, "", Sizing::UpDown},
    {"btnRestart", "Button", "GroupBox1", 120, 16, 73, 21, "Restart"},
    {"Label5", "Static", "GroupBox1", 8, 40, 58, 13, "Listening IP:", ToText},
    {"BoundIP", "Edit", "GroupBox1", 72, 40, 121, 21, "127.0.0.1"},
    {"Label6", "Static", "GroupBox1", 8, 64, 185, 54, Attention},
    {"GroupBox3", "Button", nullptr, 0, 120, 201, 73, " Client "},
    {"Label7", "Static", "GroupBox3", 8, 16, 65, 13, "Remote Host:", ToText},
    {"Host", "Edit", "GroupBox3", 80, 16, 113, 21, "127.0.0.1"},
    {"Label8", "Static", "GroupBox3", 8, 40, 31, 13, "Event:", ToText},
    {"Event", "Edit", "GroupBox3", 48, 40, 105, 21, DefaultEvent},
    {"btnCheck", "Button", "GroupBox3", 160, 40, 35, 21, "Send"},
    {"GroupBox2", "Button", nullptr, 0, 192, 201, 161, " Incoming Events "},
    {"Label2", "Static", "GroupBox2", 8, 16, 31, 13, "TYPE:", ToText},
    {"lblType", "Static", "GroupBox2", 60, 16, 36, 13, "<none>", ToText},
    {"Label3", "Static", "GroupBox2", 8, 32, 14, 13, "ID:", ToText},
    {"lblID", "Static", "GroupBox2", 60, 32, 36, 13, "<none>", ToText},
    {"Label4", "Static", "GroupBox2", 8, 48, 51, 13, "Parameter:", ToText},
    {"lblParam", "Static", "GroupBox2", 60, 48, 36, 13, "<none>", ToText},
    {"gbExtParams", "Button", "GroupBox2", 0, 64, 201, 97, " Extended Parameters "},
    {"Label13", "Static", "gbExtParams", 8, 16, 31, 13, "Count:", ToText},
    {"ECount", "Static", "gbExtParams", 40, 16, 36, 13, "<none>", ToText},
    {"Label9", "Static", "gbExtParams", 8, 32, 9, 13, "0:", ToText},
    {"E0Type", "Static", "gbExtParams", 20, 32, 8, 13, "N", ToText},
    {"E0Val", "Static", "gbExtParams", 32, 32, 36, 13, "<none>", ToText},
    {"Label10", "Static", "gbExtParams", 8, 48, 9, 13, "1:", ToText},
    {"E1Type", "Static", "gbExtParams", 20, 48, 8, 13, "N", ToText},
    {"E1Val", "Static", "gbExtParams", 32, 48, 36, 13, "<none>", ToText},
    {"Label11", "Static", "gbExtParams", 8, 64, 9, 13, "2:", ToText},
    {"E2Type", "Static", "gbExtParams", 20, 64, 8, 13, "N", ToText},
    {"E2Val", "Static", "gbExtParams", 32, 64, 36, 13, "<none>", ToText},
    {"Label12", "Static", "gbExtParams", 8, 80, 9, 13, "3:", ToText},
    {"E3Type", "Static", "gbExtParams", 20, 80, 8, 13, "N", ToText},
    {"E3Val", "Static", "gbExtParams", 32, 80, 36, 13, "<none>", ToText},
    {"btnClose", "Button", nullptr, 0, 356, 75, 21, "Close"},
};

constexpr const char* TabOrder[] = {"SrvPort", "btnRestart", "BoundIP", "Host",
                                    "Event",   "btnCheck",   "btnClose"};

bool WaitFor(const std::function<bool()>& done) {
  const ULONGLONG deadline = GetTickCount64() + DeadlockMilliseconds;
  while (!done()) {
    if (GetTickCount64() > deadline) return false;
    Sleep(PollMilliseconds);
  }
  return true;
}

std::string TextOf(HWND window) {
  char text[1024] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

std::string ClassOf(HWND window) {
  char name[64] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

// A window's rectangle in its dialog's client coordinates.
RECT RectInDialog(HWND window, HWND dialog) {
  RECT rect{};
  GetWindowRect(window, &rect);
  MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

std::string Describe(const RECT& r) {
  std::ostringstream text;
  text << r.left << ", " << r.top << ", " << r.right - r.left << " x " << r.bottom - r.top;
  return text.str();
}

// The size of `text` in the font `window` paints with.
SIZE TextExtent(HWND window, const std::string& text) {
  const auto font = reinterpret_cast<HFONT>(SendMessageA(window, WM_GETFONT, 0, 0));
  HDC context = GetDC(window);
  const HGDIOBJ previous = SelectObject(context, font);
  SIZE size{};
  GetTextExtentPoint32A(context, text.data(), static_cast<int>(text.size()), &size);
  SelectObject(context, previous);
  ReleaseDC(window, context);
  return size;
}

BOOL CALLBACK CollectChild(HWND child, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
  return TRUE;
}

}  // namespace

DialogDriver::DialogDriver() {
  WaitFor([this] {
    dialog_ = FindWindowA(nullptr, DialogCaption);
    return dialog_ && IsWindowVisible(dialog_);
  });
  if (!dialog_ || !IsWindowVisible(dialog_)) {
    dialog_ = nullptr;
    return;
  }
  EnumChildWindows(dialog_, &CollectChild, reinterpret_cast<LPARAM>(&children_));
}

HWND DialogDriver::Control(std::string_view name) const {
  for (std::size_t i = 0; i < std::size(Layout) && i < children_.size(); ++i) {
    if (name == Layout[i].name) return children_[i];
  }
  return nullptr;
}

std::string DialogDriver::NameOf(HWND control) const {
  for (std::size_t i = 0; i < std::size(Layout) && i < children_.size(); ++i) {
    if (children_[i] == control) return Layout[i].name;
  }
  return control ? "(a window not in the layout)" : "(none)";
}

std::vector<std::string> DialogDriver::LayoutProblems() const {
  std::vector<std::string> problems;
  if (children_.size() != std::size(Layout)) {
    problems.push_back("the dialog has " + std::to_string(children_.size()) + " controls, not " +
                       std::to_string(std::size(Layout)));
    return problems;
  }
  for (std::size_t i = 0; i < std::size(Layout); ++i) {
    const Expected& row = Layout[i];
    const HWND control = children_[i];
    const std::string where = std::string(row.name) + ": ";
    if (_stricmp(ClassOf(control).c_str(), row.windowClass) != 0) {
      problems.push_back(where + "class " + ClassOf(control) + ", not " + row.windowClass);
      continue;
    }
    if (row.sizing == Sizing::UpDown) continue;
    RECT place = RectInDialog(control, dialog_);
    if (row.sizing == Sizing::WithUpDown) {
      const RECT upDown = RectInDialog(children_[i + 1], dialog_);
      UnionRect(&place, &place, &upDown);
    }
    RECT origin{};
    if (row.parent) origin = RectInDialog(Control(row.parent), dialog_);
    OffsetRect(&place, -origin.left, -origin.top);
    const std::string text = TextOf(control);
    const RECT wanted{row.left, row.top, row.left + row.width, row.top + row.height};
    if (!EqualRect(&place, &wanted)) {
      problems.push_back(where + "at " + Describe(place) + ", not " + Describe(wanted));
    }
    if (row.text && text != row.text) {
      problems.push_back(where + "reads \"" + text + "\", not \"" + row.text + "\"");
    }
  }
  return problems;
}

std::vector<std::string> DialogDriver::LabelSizeProblems() const {
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < std::size(Layout) && i < children_.size(); ++i) {
    if (Layout[i].sizing != Sizing::ToText) continue;
    RECT place{};
    GetWindowRect(children_[i], &place);
    const std::string text = TextOf(children_[i]);
    const SIZE extent = TextExtent(children_[i], text);
    if (place.right - place.left != extent.cx || place.bottom - place.top != extent.cy) {
      problems.push_back(std::string(Layout[i].name) + " showing \"" + text + "\" is " +
                         Describe(place) + ", its text " + std::to_string(extent.cx) + " x " +
                         std::to_string(extent.cy));
    }
  }
  return problems;
}

std::vector<std::string> DialogDriver::WindowProblems() const {
  std::vector<std::string> problems;
  if (TextOf(dialog_) != DialogCaption) problems.push_back("caption " + TextOf(dialog_));
  RECT client{};
  GetClientRect(dialog_, &client);
  if (client.right != 206 || client.bottom != 377) {
    problems.push_back("client area " + Describe(client) + ", not 206 x 377");
  }
  const auto style = static_cast<DWORD>(GetWindowLongPtrA(dialog_, GWL_STYLE));
  const auto exStyle = static_cast<DWORD>(GetWindowLongPtrA(dialog_, GWL_EXSTYLE));
  if ((style & WS_CAPTION) != WS_CAPTION || !(style & WS_SYSMENU)) {
    problems.push_back("no caption or no system menu");
  }
  if (style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)) {
    problems.push_back("a minimise or maximise box, or a sizing frame");
  }
  if (!(exStyle & WS_EX_DLGMODALFRAME)) problems.push_back("no dialog frame");

  for (const HWND control : children_) {
    if (control == Control("SrvPortUpDown")) continue;  // shows no text
    const auto font = reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0));
    LOGFONTA description{};
    if (!font || !GetObjectA(font, sizeof description, &description) ||
        description.lfHeight != -11 || std::strcmp(description.lfFaceName, "MS Sans Serif") != 0) {
      problems.push_back(NameOf(control) + ": font \"" + description.lfFaceName + "\" " +
                         std::to_string(description.lfHeight));
    }
  }

  const HWND close = Control("btnClose");
  const auto defaultId = static_cast<DWORD>(SendMessageA(dialog_, DM_GETDEFID, 0, 0));
  if (HIWORD(defaultId) != DC_HASDEFID || LOWORD(defaultId) != GetDlgCtrlID(close) ||
      (GetWindowLongPtrA(close, GWL_STYLE) & BS_TYPEMASK) != BS_DEFPUSHBUTTON) {
    problems.push_back("btnClose is not the default button");
  }

  // Centred on the work area with its frame, rounding toward zero.
  RECT area{};
  RECT outer{};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
  GetWindowRect(dialog_, &outer);
  const LONG left = area.left + (area.right - area.left - (outer.right - outer.left)) / 2;
  const LONG top = area.top + (area.bottom - area.top - (outer.bottom - outer.top)) / 2;
  if (outer.left != left || outer.top != top) {
    problems.push_back("outer corner at " + std::to_string(outer.left) + ", " +
                       std::to_string(outer.top) + ", not centred at " + std::to_string(left) +
                       ", " + std::to_string(top));
  }

  // The strip right of the group boxes shows the dialog's own background.
  POINT strip{204, 100};
  ClientToScreen(dialog_, &strip);
  COLORREF seen = CLR_INVALID;
  const bool buttonFace = WaitFor([&] {
    HDC screen = GetDC(nullptr);
    seen = GetPixel(screen, strip.x, strip.y);
    ReleaseDC(nullptr, screen);
    return seen == GetSysColor(COLOR_BTNFACE);
  });
  if (!buttonFace) {
    char colour[16];
    std::snprintf(colour, sizeof colour, "%06lX", static_cast<unsigned long>(seen));
    problems.push_back(std::string("background ") + colour + ", not the button face's colour");
  }
  return problems;
}

std::vector<std::string> DialogDriver::TabOrderProblems() const {
  std::vector<std::string> problems;
  const std::size_t count = std::size(TabOrder);
  for (std::size_t i = 0; i < count; ++i) {
    const HWND from = Control(TabOrder[i]);
    const std::string next = NameOf(GetNextDlgTabItem(dialog_, from, FALSE));
    const std::string previous = NameOf(GetNextDlgTabItem(dialog_, from, TRUE));
    const char* wantedNext = TabOrder[(i + 1) % count];
    const char* wantedPrevious = TabOrder[(i + count - 1) % count];
    if (next != wantedNext) {
      problems.push_back(std::string("Tab from ") + TabOrder[i] + " reaches " + next + ", not " +
                         wantedNext);
    }
    if (previous != wantedPrevious) {
      problems.push_back(std::string("Shift-Tab from ") + TabOrder[i] + " reaches " + previous +
                         ", not " + wantedPrevious);
    }
  }
  return problems;
}

std::string DialogDriver::Text(std::string_view name) const { return TextOf(Control(name)); }

void DialogDriver::Type(std::string_view name, std::string_view text) const {
  const HWND edit = Control(name);
  SendMessageA(edit, EM_SETSEL, 0, -1);
  SendMessageA(edit, WM_CHAR, VK_BACK, 1);
  for (const char character : text) {
    SendMessageA(edit, WM_CHAR, static_cast<unsigned char>(character), 1);
  }
}

void DialogDriver::PressKey(UINT key) const {
  PostMessageA(Focus(), WM_KEYDOWN, key, 1);
  PostMessageA(Focus(), WM_KEYUP, key, 0xC0000001);
}

void DialogDriver::PressKeyIn(std::string_view name, UINT key) const {
  SendMessageA(Control(name), WM_KEYDOWN, key, 1);
  SendMessageA(Control(name), WM_KEYUP, key, static_cast<LPARAM>(0xC0000001));
}

void DialogDriver::Click(std::string_view name) const {
  PostMessageA(Control(name), BM_CLICK, 0, 0);
}

HWND DialogDriver::Focus() const {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  GetGUIThreadInfo(GetWindowThreadProcessId(dialog_, nullptr), &info);
  return info.hwndFocus;
}

bool DialogDriver::WaitForFocus(std::string_view name) const {
  return WaitFor([&] { return Focus() == Control(name); });
}

bool DialogDriver::WaitForText(std::string_view name, std::string_view text) const {
  return WaitFor([&] { return Text(name) == text; });
}

std::string DialogDriver::DismissErrorBox() {
  HWND box = nullptr;
  if (!WaitFor([&] {
        box = FindWindowA("#32770", "Talvex");
        return box && IsWindowVisible(box);
      })) {
    return "(no box)";
  }
  std::vector<HWND> children;
  EnumChildWindows(box, &CollectChild, reinterpret_cast<LPARAM>(&children));
  std::string text;
  for (const HWND child : children) {
    if (_stricmp(ClassOf(child).c_str(), "Static") == 0 && !TextOf(child).empty()) {
      text = TextOf(child);
      break;
    }
  }
  PostMessageA(box, WM_COMMAND, IDOK, 0);
  WaitFor([&] { return !IsWindow(box); });
  return text;
}

bool DialogDriver::WaitUntilClosed() const {
  return WaitFor([this] { return !IsWindow(dialog_) || !IsWindowVisible(dialog_); });
}

bool DialogDriver::SaveScreenshot() const {
  char program[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, program, sizeof program);
  std::string path = program;
  path = path.substr(0, path.find_last_of("\\/") + 1) + "setup-windows.bmp";
  RedrawWindow(dialog_, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  SendMessageA(dialog_, WM_NULL, 0, 0);  // the dialog's thread has painted
  RECT outer{};
  GetWindowRect(dialog_, &outer);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;

  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;  // bottom-up, as BMP files keep their rows
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  const HGDIOBJ previous = SelectObject(memory, bitmap);
  const bool copied =
      BitBlt(memory, 0, 0, width, height, screen, outer.left, outer.top, SRCCOPY) != FALSE;
  GdiFlush();
  const std::size_t rowBytes = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  const std::size_t imageBytes = rowBytes * static_cast<std::size_t>(height);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = static_cast<DWORD>(file.bfOffBits + imageBytes);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(imageBytes));
  const bool written = copied && out.good();
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return written;
}
