// PortBox.cpp - SrvPort's rules, once, so that every view reads its box alike.
#include "SetupView.h"
#include "text.h"

std::int32_t PortBoxValue(std::string_view text) {
  const std::int32_t value = IntegerOf(text, PortMinimum);
  return value < PortMinimum ? PortMinimum : value > PortMaximum ? PortMaximum : value;
}

bool PortBoxAccepts(char typed, char decimalSeparator) {
  return (typed >= '0' && typed <= '9') || typed == '+' || typed == '-' ||
         typed == decimalSeparator;
}

std::string PortBoxTextOnLeaving(std::string_view text) {
  // Two defaults tell an integer from text that is none: only an integer
  // reads the same with both.
  const std::int32_t typed = IntegerOf(text, 0);
  if (typed != IntegerOf(text, 1)) return std::string(text);
  const std::int32_t value = PortBoxValue(text);
  return value == typed ? std::string(text) : std::to_string(value);
}
