// fltk/frmSetupView.cpp - the setup dialog in FLTK, built into
// libtalvex-setup.so, which exports only TalvexCreateSetupView.
//
// Widgets are made from one table in tab order; FLTK places every widget in
// window coordinates, so each parent's offset is added here. The dialog runs
// on the host's thread that called Setup; listener wake-ups come through
// Fl::awake.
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

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ErrorBox.h"
#include "SetupLayout.h"
#include "SetupModule.h"
#include "SetupView.h"

namespace {

constexpr Fl_Font DialogFont = FL_HELVETICA;  // the toolkit's sans
constexpr Fl_Fontsize DialogFontSize = 11;
constexpr int LabelHeight = 13;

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
  CaptionedGroup(int x, int y, int w, int h, const char* caption) : Fl_Group(x, y, w, h) {
    copy_label(LiteralLabel(caption).c_str());
    align(FL_ALIGN_INSIDE);  // drawn here, not by the parent outside the box
  }

 protected:
  void draw() override {
    if (damage() & ~FL_DAMAGE_CHILD) {
      fl_push_clip(x(), y(), w(), h());
      fl_color(color());
      fl_rectf(x(), y(), w(), h());
      fl_font(DialogFont, DialogFontSize);
      const int frameTop = y() + LabelHeight / 2;
      fl_draw_box(FL_ENGRAVED_FRAME, x(), frameTop, w(), h() - (frameTop - y()), color());
      const int captionWidth = static_cast<int>(fl_width(label()));
      fl_color(color());
      fl_rectf(x() + 8, y(), captionWidth, LabelHeight);
      fl_color(FL_FOREGROUND_COLOR);
      fl_draw(label(), x() + 8, y() + fl_height() - fl_descent());
      fl_pop_clip();
    }
    draw_children();
  }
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

// SrvPort's edit: takes as typed only what a port box takes, brings its text
// into range when the focus leaves, and steps with the arrow keys.
class PortEdit : public Fl_Input {
 public:
  PortEdit(int x, int y, int w, int h) : Fl_Input(x, y, w, h) {}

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
    return Fl_Input::handle(event);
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

void StyleText(Fl_Widget& widget) {
  widget.labelfont(DialogFont);
  widget.labelsize(DialogFontSize);
}

class FltkSetupView;

// The open view and its number: a wake-up carries the number it was asked
// for, so one still queued when its view is gone finds no match. Touched only
// on the dialog's thread.
FltkSetupView* liveView = nullptr;
std::uintptr_t liveNumber = 0;

class FltkSetupView final : public SetupView {
 public:
  explicit FltkSetupView(SetupHandlers& handlers) : handlers_(handlers), number_(++liveNumber) {
    Build();
    liveView = this;
  }

  ~FltkSetupView() override {
    liveView = nullptr;
    window_->hide();
    delete window_;  // with every widget in it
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
    while (window_->shown()) Fl::wait();
  }

  void Close() override { window_->hide(); }
  void BringToFront() override { window_->show(); }

  void ShowErrorBox(std::string_view text) override {
    ShowError(text);  // the usual line on the error stream
    fl_message_title(ErrorBoxCaption.data());
    fl_alert("%.*s", static_cast<int>(text.size()), text.data());
  }

  void WakeForIncomingEvent() override {
    Fl::awake(&ShowPendingEventOf, reinterpret_cast<void*>(number_));
  }

 private:
  static void ShowPendingEventOf(void* number) {
    if (liveView && reinterpret_cast<std::uintptr_t>(number) == liveView->number_)
      liveView->handlers_.ShowPendingEvent();
  }

  void Build() {
    window_ = new Fl_Double_Window(SetupClientWidth, SetupClientHeight, SetupCaption);
    window_->size_range(SetupClientWidth, SetupClientHeight, SetupClientWidth,
                        SetupClientHeight);  // fixed size
    window_->set_modal();
    window_->callback(&WindowClosing, this);
    std::map<std::string, Fl_Group*, std::less<>> groups{{"", window_}};
    std::map<std::string, std::pair<int, int>, std::less<>> origins{{"", {0, 0}}};
    for (const ControlRow& row : SetupLayout) {
      const std::string parentName = row.parent ? row.parent : "";
      const auto [parentLeft, parentTop] = origins.at(parentName);
      Fl_Group* parent = groups.at(parentName);
      Fl_Widget* widget = Make(row, parentLeft + row.left, parentTop + row.top);
      parent->add(widget);
      widgets_[row.name] = widget;
      if (auto* group = dynamic_cast<Fl_Group*>(widget)) {
        groups[row.name] = group;
        origins[row.name] = {parentLeft + row.left, parentTop + row.top};
      }
    }
    window_->end();
  }

  Fl_Widget* Make(const ControlRow& row, int x, int y) {
    switch (row.kind) {
      case ControlKind::GroupBox: {
        auto* group = new CaptionedGroup(x, y, row.width, row.height, row.text);
        group->end();
        return group;
      }
      case ControlKind::Label:
      case ControlKind::WrappedLabel:
        return MakeLabel(row, x, y);
      case ControlKind::PortBox:
        return MakePortBox(row, x, y);
      case ControlKind::Edit: {
        auto* edit = new Fl_Input(x, y, row.width, row.height);
        edit->textfont(DialogFont);
        edit->textsize(DialogFontSize);
        edit->value(row.text);
        return edit;
      }
      case ControlKind::Button:
      case ControlKind::DefaultButton:
        return MakeButton(row, x, y);
    }
    return nullptr;
  }

  Fl_Widget* MakeLabel(const ControlRow& row, int x, int y) {
    auto* label =
        new PlainLabel(x, y, row.width, row.height, row.kind == ControlKind::WrappedLabel);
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
  Fl_Widget* MakePortBox(const ControlRow& row, int x, int y) {
    constexpr int ArrowWidth = 16;
    auto* box = new Fl_Group(x, y, row.width, row.height);
    port_ = new PortEdit(x, y, row.width - ArrowWidth, row.height);
    port_->textfont(DialogFont);
    port_->textsize(DialogFontSize);
    port_->value(row.text);
    const int half = row.height / 2;
    MakeArrow(x + row.width - ArrowWidth, y, ArrowWidth, half, "@-18>", +1);
    MakeArrow(x + row.width - ArrowWidth, y + half, ArrowWidth, row.height - half, "@-12>", -1);
    box->end();
    return box;
  }

  void MakeArrow(int x, int y, int w, int h, const char* symbol, int step) {
    auto* arrow = new Fl_Repeat_Button(x, y, w, h, symbol);
    arrow->labelsize(7);
    arrow->clear_visible_focus();  // Tab skips it, as it skips an up-down control
    arrow->callback(step > 0 ? &StepUp : &StepDown, this);
  }

  Fl_Widget* MakeButton(const ControlRow& row, int x, int y) {
    Fl_Button* button = row.kind == ControlKind::DefaultButton
                            ? new DefaultButton(x, y, row.width, row.height)
                            : new Fl_Button(x, y, row.width, row.height);
    StyleText(*button);
    button->copy_label(row.text);
    texts_[row.name] = row.text;
    button->callback(&Clicked, this);
    return button;
  }

  static void FitToText(Fl_Widget& label) {
    fl_font(label.labelfont(), label.labelsize());
    int width = 0;
    int height = 0;
    fl_measure(label.label(), width, height);
    label.size(width, LabelHeight);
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
  const std::uintptr_t number_;
  Fl_Double_Window* window_ = nullptr;
  PortEdit* port_ = nullptr;
  std::map<std::string, Fl_Widget*, std::less<>> widgets_;
  std::map<std::string, std::string, std::less<>> texts_;  // labels' and buttons' own texts
  std::map<Fl_Widget*, bool> autoSized_;
};

// FLTK ends the process when it cannot open the display itself, so the
// display is opened here first and handed over.
const char* OpenDisplay() {
  if (fl_display) return nullptr;
  if (!std::getenv("DISPLAY")) return "there is no display (DISPLAY is not set)";
  Display* display = XOpenDisplay(nullptr);
  if (!display) return "the display named by DISPLAY cannot be opened";
  fl_open_display(display);
  Fl::lock();  // lets listener threads wake this one with Fl::awake
  return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) SetupView* TalvexCreateSetupView(
    SetupHandlers* handlers, const char** reason) {
  if ((*reason = OpenDisplay())) return nullptr;
  return new FltkSetupView(*handlers);
}
