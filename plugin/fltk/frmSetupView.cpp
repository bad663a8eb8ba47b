// fltk/frmSetupView.cpp - the setup dialog in FLTK, built into
// libtalvex-setup.so, which exports only TalvexCreateSetupView.
//
// Widgets are made from one table in tab order, at the scale the dialog's
// font needs (DialogScale.h); FLTK places every widget in window
// coordinates, so each parent's offset is added. The dialog runs on the
// host's thread that called Setup; listener wake-ups come through a pipe of
// the view's own, which that thread's loop watches.
//
// The module keeps one display connection of its own for its life. Xlib
// would end the process when that connection breaks; here the dialog ends
// instead, and the module then says it is spent so that the loader loads a
// fresh copy for the next Setup.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Repeat_Button.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DialogScale.h"
#include "ErrorBox.h"
#include "SetupLayout.h"
#include "SetupModule.h"
#include "SetupView.h"

namespace {

constexpr Fl_Font DialogFont = FL_HELVETICA;  // the toolkit's sans
constexpr int TableLabelHeight = 13;
constexpr int TableArrowWidth = 16;
constexpr int TableArrowSymbolSize = 7;
constexpr int TableCaptionIndent = 8;

// The module's display connection, and whether it broke. Touched on the
// thread that calls Setup, and by Xlib's handlers on that thread.
Display* ownDisplay = nullptr;
bool displayLost = false;
bool lossReported = false;  // by the dialog that the loss ended
XIOErrorHandler previousIoErrorHandler = nullptr;
XErrorHandler previousErrorHandler = nullptr;

// Xlib's handlers are one per process: ours answer for our connection only
// and pass every other display to whoever handled it before.
int OnIoError(Display* display) {
  if (display == ownDisplay) return 0;  // OnConnectionLost then ends the dialog
  return previousIoErrorHandler ? previousIoErrorHandler(display) : 0;
}

void OnConnectionLost(Display*, void*) {
  // Called instead of exit(): Xlib returns to its caller, and the dialog's
  // loop sees the flag.
  displayLost = true;
}

int OnProtocolError(Display* display, XErrorEvent* error) {
  // A request about a window already gone, say: never a reason to end the
  // host, whose process this is.
  if (display == ownDisplay) return 0;
  return previousErrorHandler ? previousErrorHandler(display, error) : 0;
}

// Once the connection broke, FLTK's own loops (an error box's, ours) would
// wait for ever on windows that can no longer close: hide them all.
void EndLoopsOnLostDisplay(void*) {
  if (!displayLost) return;
  while (Fl_Window* window = Fl::first_window()) window->hide();
}

// The dead connection closed and forgotten, so nothing polls it again.
void ForgetLostDisplay() {
  Fl::remove_check(&EndLoopsOnLostDisplay);
  Fl::remove_fd(ConnectionNumber(ownDisplay));
  XCloseDisplay(ownDisplay);
  ownDisplay = nullptr;
  fl_display = nullptr;
}

// A round trip: false (and the connection forgotten) when the server went
// away since the last dialog.
bool DisplayAnswers() {
  XNoOp(ownDisplay);
  XSync(ownDisplay, False);
  return !displayLost;
}

// FLTK ends the process when it cannot open the display itself, so the
// display is opened here first and handed over.
const char* OpenDisplay() {
  if (ownDisplay && !displayLost && !DisplayAnswers()) ForgetLostDisplay();
  if (displayLost) return lossReported ? SetupModuleSpent : SetupModuleDisplayLost;
  if (ownDisplay) return nullptr;
  if (!std::getenv("DISPLAY")) return "there is no display (DISPLAY is not set)";
  Display* display = XOpenDisplay(nullptr);
  if (!display) return "the display named by DISPLAY cannot be opened";
  ownDisplay = display;
  previousIoErrorHandler = XSetIOErrorHandler(&OnIoError);
  previousErrorHandler = XSetErrorHandler(&OnProtocolError);
  XSetIOErrorExitHandler(display, &OnConnectionLost, nullptr);
  fl_open_display(display);
  Fl::add_check(&EndLoopsOnLostDisplay);
  return nullptr;
}

// The dialog's font and scale on this display: 8 points at the resolution
// Xft.dpi names (96 dpi where it names none), as FLTK measures it.
struct DialogMetrics {
  int fontSize;
  double scale;
};

DialogMetrics MeasureDialog() {
  const int fontSize =
      DialogFontSize(DotsPerInchFromResource(XGetDefault(ownDisplay, "Xft", "dpi")));
  fl_font(DialogFont, fontSize);
  TextMeasure measure;
  measure.width = [](std::string_view text) {
    return static_cast<int>(std::ceil(fl_width(text.data(), static_cast<int>(text.size()))));
  };
  measure.wrappedHeight = [](std::string_view text, int wrapWidth) {
    const std::string line(text);
    int width = wrapWidth;
    int height = 0;
    fl_measure(line.c_str(), width, height, 0);
    return height;
  };
  measure.lineHeight = fl_height();
  return {fontSize, DialogScale(measure)};
}

// FLTK reads "@" in a label as the start of a symbol; "@@" draws one "@".
std::string LiteralLabel(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '@') escaped += '@';
  }
  return escaped;
}

// A group box: an etched frame with its caption set into the top edge.
class CaptionedGroup : public Fl_Group {
 public:
  CaptionedGroup(const PlacedControl& place, const DialogMetrics& metrics)
      : Fl_Group(place.left, place.top, place.width, place.height), metrics_(metrics) {
    copy_label(LiteralLabel(place.row->text).c_str());
    align(FL_ALIGN_INSIDE);  // drawn here, not by the parent outside the box
  }

 protected:
  void draw() override {
    if (damage() & ~FL_DAMAGE_CHILD) {
      const int lineHeight = Scaled(TableLabelHeight, metrics_.scale);
      fl_push_clip(x(), y(), w(), h());
      fl_color(color());
      fl_rectf(x(), y(), w(), h());
      fl_font(DialogFont, metrics_.fontSize);
      const int frameTop = y() + lineHeight / 2;
      fl_draw_box(FL_ENGRAVED_FRAME, x(), frameTop, w(), h() - (frameTop - y()), color());
      const int captionLeft = x() + Scaled(TableCaptionIndent, metrics_.scale);
      const int captionWidth = static_cast<int>(std::ceil(fl_width(label())));
      fl_color(color());
      fl_rectf(captionLeft, y(), captionWidth, lineHeight);
      fl_color(FL_FOREGROUND_COLOR);
      fl_draw(label(), captionLeft, y() + fl_height() - fl_descent());
      fl_pop_clip();
    }
    draw_children();
  }

 private:
  const DialogMetrics metrics_;
};

// The default button: Enter presses it unless another button has the focus,
// which Enter then presses instead; drawn with a dark outer border.
class DefaultButton : public Fl_Button {
 public:
  using Fl_Button::Fl_Button;

  int handle(int event) override {
    if (event == FL_SHORTCUT && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      auto* focused = dynamic_cast<Fl_Button*>(Fl::focus());
      (focused ? focused : this)->do_callback();
      return 1;
    }
    return Fl_Button::handle(event);
  }

 protected:
  void draw() override {
    Fl_Button::draw();
    fl_color(FL_FOREGROUND_COLOR);
    fl_rect(x(), y(), w(), h());
  }
};

// A one-line edit takes only the first line of what is pasted into it:
// FLTK's own keeps the line breaks, and a value with one would reach udp.ini.
class LineEdit : public Fl_Input {
 public:
  LineEdit(int x, int y, int w, int h) : Fl_Input(x, y, w, h) {}

  int handle(int event) override {
    if (event != FL_PASTE || readonly()) return Fl_Input::handle(event);
    const std::string_view pasted(Fl::event_text() ? Fl::event_text() : "",
                                  static_cast<std::size_t>(std::max(Fl::event_length(), 0)));
    const std::string_view line = pasted.substr(0, pasted.find_first_of("\r\n"));
    replace(position(), mark(), line.data(), static_cast<int>(line.size()));
    return 1;
  }
};

// SrvPort's edit: takes as typed only what a port box takes, brings its text
// into range when the focus leaves, and steps with the arrow keys.
class PortEdit : public LineEdit {
 public:
  PortEdit(int x, int y, int w, int h) : LineEdit(x, y, w, h) {}

  void Step(int by) {
    const std::int32_t next = PortBoxValue(value()) + by;
    if (next >= PortMinimum && next <= PortMaximum) value(std::to_string(next).c_str());
  }

  int handle(int event) override {
    if (event == FL_KEYBOARD && Rejects(Fl::event_text())) return 1;
    if (event == FL_KEYBOARD && (Fl::event_key() == FL_Up || Fl::event_key() == FL_Down)) {
      Step(Fl::event_key() == FL_Up ? 1 : -1);
      return 1;
    }
    if (event == FL_UNFOCUS) value(PortBoxTextOnLeaving(value()).c_str());
    return LineEdit::handle(event);
  }

 private:
  // A printable character that is not allowed; control keys pass.
  static bool Rejects(const char* typed) {
    if (!typed || typed[0] == 0 || typed[1] != 0) return false;
    const char c = typed[0];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    const char* separator = std::localeconv()->decimal_point;
    return !PortBoxAccepts(c, separator && separator[0] ? separator[0] : '.');
  }
};

// A label drawn from its very left edge (FLTK's own boxes indent a
// left-aligned label by 3 pixels), top-aligned, clipped to its box.
class PlainLabel : public Fl_Box {
 public:
  PlainLabel(int x, int y, int w, int h, bool wrap) : Fl_Box(x, y, w, h), wrap_(wrap) {}

 protected:
  void draw() override {
    fl_font(labelfont(), labelsize());
    fl_color(labelcolor());
    fl_draw(label(), x(), y(), w(), h(),
            FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_CLIP |
                (wrap_ ? FL_ALIGN_WRAP : 0));
  }

 private:
  bool wrap_;
};

// The pipe through which other threads (listeners, a host's timer) wake the
// dialog's thread. The view's own: FLTK's Fl::awake would need the host's FLTK lock, or write to
// a descriptor someone else opened.
class WakePipe {
 public:
  /// nullptr, or why there is no pipe.
  const char* Open() {
    return pipe2(ends_, O_CLOEXEC | O_NONBLOCK) == 0 ? nullptr
                                                     : "no pipe for the dialog's wake-ups";
  }
  ~WakePipe() {
    for (int end : ends_)
      if (end >= 0) close(end);
  }
  int ReadEnd() const { return ends_[0]; }

  // Safe from any thread. A full pipe already holds a wake-up, so a failed
  // write loses nothing.
  void Wake() const {
    const char wake = 1;
    [[maybe_unused]] const ssize_t written = write(ends_[1], &wake, 1);
  }

  // Everything queued, so the loop stops reporting the pipe readable.
  void Drain() const {
    char buffer[64];
    while (read(ends_[0], buffer, sizeof buffer) > 0) {
    }
  }

 private:
  int ends_[2] = {-1, -1};
};

class FltkSetupView final : public SetupView {
 public:
  FltkSetupView(SetupHandlers& handlers, std::unique_ptr<WakePipe> wake)
      : handlers_(handlers), wake_(std::move(wake)), metrics_(MeasureDialog()) {
    Build();
    Fl::add_fd(wake_->ReadEnd(), FL_READ, &Woken, this);
  }

  ~FltkSetupView() override {
    Fl::remove_fd(wake_->ReadEnd());
    delete window_;  // with every widget in it; hides it first
    if (displayLost) {
      ForgetLostDisplay();
    } else {
      XSync(ownDisplay, False);  // no loop reads the connection until the next Setup
    }
  }

  std::string Text(std::string_view name) const override {
    Fl_Widget* widget = Widget(name);
    if (auto* input = dynamic_cast<Fl_Input*>(widget)) return input->value();
    const auto found = texts_.find(name);
    return found == texts_.end() ? std::string() : found->second;
  }

  void SetText(std::string_view name, std::string_view text) override {
    Fl_Widget* widget = Widget(name);
    if (auto* input = dynamic_cast<Fl_Input*>(widget)) {
      input->value(std::string(text).c_str());
      return;
    }
    texts_[std::string(name)] = text;
    widget->copy_label(LiteralLabel(text).c_str());
    if (autoSized_.count(widget)) FitToText(*widget);
    widget->parent()->redraw();
  }

  std::int32_t PortValue() const override { return PortBoxValue(port_->value()); }
  void SetPortValue(std::int32_t value) override {
    port_->value(std::to_string(PortBoxValue(std::to_string(value))).c_str());
  }

  ScreenRect WorkArea() const override {
    ScreenRect area;
    Fl::screen_work_area(area.Left, area.Top, area.Width, area.Height);
    return area;
  }

  ScreenRect OuterBounds() const override {
    const int side = (window_->decorated_w() - window_->w()) / 2;
    const int title = window_->decorated_h() - window_->h() - side;
    return {window_->x() - side, window_->y() - title, window_->decorated_w(),
            window_->decorated_h()};
  }

  void MoveTo(int left, int top) override {
    const ScreenRect outer = OuterBounds();
    window_->position(left + (window_->x() - outer.Left), top + (window_->y() - outer.Top));
  }

  void ShowModal() override {
    window_->show();
    handlers_.FormShow();
    while (window_->shown() && !displayLost) Fl::wait();
    if (displayLost) {
      ShowError(std::string("The setup dialog cannot be shown: ") + SetupModuleDisplayLost);
      lossReported = true;
      return;
    }
    // Gone from the screen before Setup goes on: no loop flushes this
    // connection once ours has ended.
    XSync(ownDisplay, False);
  }

  void Close() override { window_->hide(); }
  void RequestClose() override {
    closeRequested_.store(true);
    wake_->Wake();
  }
  void BringToFront() override {
    frontRequested_.store(true);
    wake_->Wake();
  }

  void ShowErrorBox(std::string_view text) override {
    ShowError(text);  // the usual line on the error stream
    if (displayLost) return;
    fl_message_title(ErrorBoxCaption.data());
    fl_alert("%.*s", static_cast<int>(text.size()), text.data());
  }

  void WakeForIncomingEvent() override { wake_->Wake(); }

 private:
  // On the dialog's thread: what other threads asked for since the last
  // wake-up. The pipe only wakes; the flags say what for.
  static void Woken(int, void* view) {
    auto& self = *static_cast<FltkSetupView*>(view);
    self.wake_->Drain();
    if (self.closeRequested_.exchange(false)) self.Close();
    if (self.frontRequested_.exchange(false) && self.window_->shown()) self.window_->show();
    self.handlers_.ShowPendingEvent();
  }

  void Build() {
    const int width = Scaled(SetupClientWidth, metrics_.scale);
    const int height = Scaled(SetupClientHeight, metrics_.scale);
    window_ = new Fl_Double_Window(width, height, SetupCaption);
    window_->size_range(width, height, width, height);  // fixed size
    window_->set_modal();
    window_->callback(&WindowClosing, this);
    std::map<std::string, Fl_Group*, std::less<>> groups{{"", window_}};
    for (const PlacedControl& place : PlaceControls(metrics_.scale)) {
      const ControlRow& row = *place.row;
      Fl_Widget* widget = Make(place);
      groups.at(row.parent ? row.parent : "")->add(widget);
      widgets_[row.name] = widget;
      if (auto* group = dynamic_cast<Fl_Group*>(widget)) groups[row.name] = group;
    }
    window_->end();
    fl_message_font(DialogFont, metrics_.fontSize);
  }

  Fl_Widget* Make(const PlacedControl& place) {
    switch (place.row->kind) {
      case ControlKind::GroupBox: {
        auto* group = new CaptionedGroup(place, metrics_);
        group->end();
        return group;
      }
      case ControlKind::Label:
      case ControlKind::WrappedLabel:
        return MakeLabel(place);
      case ControlKind::PortBox:
        return MakePortBox(place);
      case ControlKind::Edit: {
        auto* edit = new LineEdit(place.left, place.top, place.width, place.height);
        edit->textfont(DialogFont);
        edit->textsize(metrics_.fontSize);
        edit->value(place.row->text);
        PressDefaultOnEnter(*edit);
        return edit;
      }
      case ControlKind::Button:
      case ControlKind::DefaultButton:
        return MakeButton(place);
    }
    return nullptr;
  }

  // Enter in an edit presses the default button, Close, as in a dialog on
  // Windows; FLTK would otherwise pass it on as a shortcut, which does not
  // reach the button when the pointer rests on the edit.
  void PressDefaultOnEnter(Fl_Input& edit) {
    edit.when(FL_WHEN_ENTER_KEY_ALWAYS);
    edit.callback(&EnterPressed, this);
  }

  static void EnterPressed(Fl_Widget*, void* view) {
    static_cast<FltkSetupView*>(view)->handlers_.btnCloseClick();
  }

  void StyleText(Fl_Widget& widget) const {
    widget.labelfont(DialogFont);
    widget.labelsize(metrics_.fontSize);
  }

  Fl_Widget* MakeLabel(const PlacedControl& place) {
    const ControlRow& row = *place.row;
    auto* label = new PlainLabel(place.left, place.top, place.width, place.height,
                                 row.kind == ControlKind::WrappedLabel);
    StyleText(*label);
    label->box(FL_NO_BOX);
    label->copy_label(LiteralLabel(row.text).c_str());
    texts_[row.name] = row.text;
    if (row.kind == ControlKind::Label) {
      autoSized_[label] = true;
      FitToText(*label);
    }
    return label;
  }

  // The edit with two small arrow buttons, the three covering the box's place.
  Fl_Widget* MakePortBox(const PlacedControl& place) {
    const int arrowWidth = Scaled(TableArrowWidth, metrics_.scale);
    const int x = place.left, y = place.top, w = place.width, h = place.height;
    auto* box = new Fl_Group(x, y, w, h);
    port_ = new PortEdit(x, y, w - arrowWidth, h);
    port_->textfont(DialogFont);
    port_->textsize(metrics_.fontSize);
    port_->value(place.row->text);
    PressDefaultOnEnter(*port_);
    const int half = h / 2;
    MakeArrow(x + w - arrowWidth, y, arrowWidth, half, "@-18>", +1);
    MakeArrow(x + w - arrowWidth, y + half, arrowWidth, h - half, "@-12>", -1);
    box->end();
    return box;
  }

  void MakeArrow(int x, int y, int w, int h, const char* symbol, int step) {
    auto* arrow = new Fl_Repeat_Button(x, y, w, h, symbol);
    arrow->labelsize(Scaled(TableArrowSymbolSize, metrics_.scale));
    arrow->clear_visible_focus();  // Tab skips it, as it skips an up-down control
    arrow->callback(step > 0 ? &StepUp : &StepDown, this);
  }

  Fl_Widget* MakeButton(const PlacedControl& place) {
    const ControlRow& row = *place.row;
    Fl_Button* button = row.kind == ControlKind::DefaultButton
                            ? new DefaultButton(place.left, place.top, place.width, place.height)
                            : new Fl_Button(place.left, place.top, place.width, place.height);
    StyleText(*button);
    button->copy_label(row.text);
    texts_[row.name] = row.text;
    button->callback(&Clicked, this);
    return button;
  }

  void FitToText(Fl_Widget& label) const {
    fl_font(label.labelfont(), label.labelsize());
    int width = 0;
    int height = 0;
    fl_measure(label.label(), width, height);
    label.size(width, Scaled(TableLabelHeight, metrics_.scale));
  }

  static void Clicked(Fl_Widget* button, void* view) {
    auto& self = *static_cast<FltkSetupView*>(view);
    if (button == self.Widget("btnRestart")) self.handlers_.Restart();
    if (button == self.Widget("btnCheck")) self.handlers_.btnCheckClick();
    if (button == self.Widget("btnClose")) self.handlers_.btnCloseClick();
  }

  static void StepUp(Fl_Widget*, void* view) { static_cast<FltkSetupView*>(view)->port_->Step(1); }
  static void StepDown(Fl_Widget*, void* view) {
    static_cast<FltkSetupView*>(view)->port_->Step(-1);
  }

  // The window manager's close, or Escape: only the former closes, as a
  // dialog without a Cancel button does.
  static void WindowClosing(Fl_Widget*, void* view) {
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    static_cast<FltkSetupView*>(view)->handlers_.btnCloseClick();
  }

  Fl_Widget* Widget(std::string_view name) const { return widgets_.find(name)->second; }

  SetupHandlers& handlers_;
  const std::unique_ptr<WakePipe> wake_;
  const DialogMetrics metrics_;
  Fl_Double_Window* window_ = nullptr;
  PortEdit* port_ = nullptr;
  std::map<std::string, Fl_Widget*, std::less<>> widgets_;
  std::map<std::string, std::string, std::less<>> texts_;  // labels' and buttons' own texts
  std::map<Fl_Widget*, bool> autoSized_;
  std::atomic<bool> closeRequested_{false};
  std::atomic<bool> frontRequested_{false};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) SetupView* TalvexCreateSetupView(
    SetupHandlers* handlers, const char** reason) {
  if ((*reason = OpenDisplay())) return nullptr;
  auto wake = std::make_unique<WakePipe>();
  if ((*reason = wake->Open())) return nullptr;
  return new FltkSetupView(*handlers, std::move(wake));
}
