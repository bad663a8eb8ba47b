// fltk/DialogScale.h - the dialog's layout at the size its font needs.
//
// The layout table (SetupLayout.h) is in the pixels of the Windows dialog,
// whose 8-point font at 96 dpi is 11 pixels high. Windows lays a dialog out
// in units of its font, so a bigger font makes a bigger dialog; the FLTK
// view does the same: one scale, taken from the font as measured, applied to
// every position and size of the table, the window's included. Free of any
// toolkit: the view measures with FLTK, the tests with FLTK too.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "SetupLayout.h"

/// The display's resolution when it names none (X's usual 96 dpi).
inline constexpr double DefaultDotsPerInch = 96;

/// The pixel size of the dialog's 8-point font at `dotsPerInch`.
int DialogFontSize(double dotsPerInch);

/// The dots per inch that an Xft.dpi resource value names, or the default
/// when it names none (nullptr, not a number, not positive).
double DotsPerInchFromResource(const char* value);

/// How the dialog's font measures text, in pixels.
struct TextMeasure {
  std::function<int(std::string_view text)> width;  // one line
  std::function<int(std::string_view text, int wrapWidth)> wrappedHeight;
  int lineHeight = 0;
};

/// The smallest scale (in hundredths, at least 1) at which every text of the
/// table fits its control: labels and captions within their table widths,
/// button texts with a margin, a line within a label's height, and Label6
/// wrapped within its box.
double DialogScale(const TextMeasure& measure);

/// A length of the table at `scale`.
int Scaled(int length, double scale);

/// One control of the table in window coordinates at a scale.
struct PlacedControl {
  const ControlRow* row;
  int left, top, width, height;
  int right() const { return left + width; }
  int bottom() const { return top + height; }
};

/// Every control of the table at `scale`, in the table's order. Edges are
/// scaled, not sizes, so neighbours stay as far apart as the table has them.
std::vector<PlacedControl> PlaceControls(double scale);
