// fltk/DialogScale.cpp - one scale for the whole dialog, from its font.
#include "DialogScale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

namespace {

constexpr double PointsPerInch = 72;
constexpr double DialogFontPoints = 8;
constexpr int TableLabelHeight = 13;  // a line of the table's 11-pixel font
constexpr int ButtonMargin = 4;       // table pixels left free beside a button's text
constexpr double ScaleStep = 0.01;
constexpr double LargestScale = 16;  // beyond any display; ends the search

bool SameParent(const ControlRow& a, const ControlRow& b) {
  return std::string_view(a.parent ? a.parent : "") == std::string_view(b.parent ? b.parent : "");
}

// Where the label's room ends: the nearest control of its parent that starts
// right of it on its line, or else the parent's right edge.
int RoomEnd(const std::vector<PlacedControl>& placed, const PlacedControl& label, double scale) {
  int end = Scaled(SetupClientWidth, scale);
  for (const PlacedControl& other : placed)
    if (other.row->name == std::string_view(label.row->parent ? label.row->parent : ""))
      end = other.right();
  for (const PlacedControl& other : placed)
    if (&other != &label && SameParent(*other.row, *label.row) && other.left > label.left &&
        other.top < label.bottom() && label.top < other.bottom())
      end = std::min(end, other.left);
  return end;
}

bool TextsFit(const TextMeasure& measure, double scale) {
  const std::vector<PlacedControl> placed = PlaceControls(scale);
  for (const PlacedControl& control : placed) {
    const ControlRow& row = *control.row;
    const std::string_view text = row.text;
    switch (row.kind) {
      case ControlKind::Label:  // short of the next control: they must not touch
        if (control.left + measure.width(text) >= RoomEnd(placed, control, scale) ||
            measure.lineHeight > control.height)
          return false;
        break;
      case ControlKind::WrappedLabel:
        if (measure.wrappedHeight(text, control.width) > control.height) return false;
        break;
      case ControlKind::Button:
      case ControlKind::DefaultButton:
        if (measure.width(text) + 2 * Scaled(ButtonMargin, scale) > control.width) return false;
        break;
      case ControlKind::GroupBox:
        if (measure.width(text) > control.width) return false;
        break;
      case ControlKind::PortBox:
      case ControlKind::Edit:
        if (measure.lineHeight > control.height) return false;
        break;
    }
  }
  return true;
}

}  // namespace

int DialogFontSize(double dotsPerInch) {
  return static_cast<int>(std::lround(DialogFontPoints * dotsPerInch / PointsPerInch));
}

double DotsPerInchFromResource(const char* value) {
  if (!value) return DefaultDotsPerInch;
  char* end = nullptr;
  const double dots = std::strtod(value, &end);
  if (end == value || !(dots > 0) || !std::isfinite(dots)) return DefaultDotsPerInch;
  return dots;
}

double DialogScale(const TextMeasure& measure) {
  // Start where a line of text is as high as the table's, then widen until
  // every text fits.
  double scale = std::max(1.0, std::floor(100.0 * measure.lineHeight / TableLabelHeight) / 100);
  while (scale < LargestScale && !TextsFit(measure, scale)) scale += ScaleStep;
  return scale;
}

int Scaled(int length, double scale) { return static_cast<int>(std::lround(length * scale)); }

std::vector<PlacedControl> PlaceControls(double scale) {
  std::map<std::string, std::pair<int, int>, std::less<>> origins{{"", {0, 0}}};
  std::vector<PlacedControl> placed;
  for (const ControlRow& row : SetupLayout) {
    const auto [parentLeft, parentTop] = origins.at(row.parent ? row.parent : "");
    const int left = parentLeft + row.left;
    const int top = parentTop + row.top;
    if (row.kind == ControlKind::GroupBox) origins[row.name] = {left, top};
    const int scaledLeft = Scaled(left, scale);
    const int scaledTop = Scaled(top, scale);
    placed.push_back({&row, scaledLeft, scaledTop, Scaled(left + row.width, scale) - scaledLeft,
                      Scaled(top + row.height, scale) - scaledTop});
  }
  return placed;
}
