// XProbe.h - the test's own look at an X display, from outside the process
// that shows the dialog: finds the dialog by its caption, reads its pixels,
// asks it to close as the window manager does.
// GoogleTest before Xlib, whose macros (None, ...) would break its headers.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

inline constexpr char DialogCaption[] = "Talvex v1.01";

/// A connection of the test's own to a display (the one DISPLAY names by
/// default), for looking at the dialog from outside; protocol errors about
/// windows that went away meanwhile are ignored.
class XProbe {
 public:
  explicit XProbe(const char* name = nullptr) : display_(XOpenDisplay(name)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XProbe() {
    if (display_) XCloseDisplay(display_);
  }
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  Display* Get() const { return display_; }

  /// The top-level window captioned `caption` that is on screen, or 0.
  Window ViewableWindow(const char* caption = DialogCaption) const {
    XSync(display_, False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
      return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes{};
      if (XFetchName(display_, children[i], &name) && name && std::string(name) == caption &&
          XGetWindowAttributes(display_, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        found = children[i];
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  }

  /// The dialog once it is on screen, or 0 when none appeared within a
  /// limit that only a hang reaches.
  Window AwaitViewableWindow(const char* caption = DialogCaption) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (const Window found = ViewableWindow(caption)) return found;
      if (std::chrono::steady_clock::now() > deadline) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  /// The client area's size, or 0 x 0 when the window is gone.
  std::pair<int, int> Size(Window window) const {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return {0, 0};
    return {attributes.width, attributes.height};
  }

  /// The pixels of a rectangle of the window, row by row; empty when gone.
  std::vector<unsigned long> Pixels(Window window, int x, int y, int width, int height) const {
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(display_, window, x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return pixels;
    for (int row = 0; row < height; ++row)
      for (int column = 0; column < width; ++column)
        pixels.push_back(XGetPixel(image, column, row));
    XDestroyImage(image);
    return pixels;
  }

  /// What the window manager's close button sends: WM_DELETE_WINDOW.
  void AskToClose(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

 private:
  Display* display_;
};
