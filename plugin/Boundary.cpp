// Boundary.cpp - the error box for an exception that reached a boundary.
#include "Boundary.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "ErrorBox.h"

void ShowFailureToDo(std::string_view what, bool outOfMemory) noexcept {
  // A fixed buffer: after an allocation failure a string might fail again.
  std::array<char, 160> text{};
  const int length = std::snprintf(text.data(), text.size(), "%s %.*s.",
                                   outOfMemory ? "Not enough memory to" : "Unable to",
                                   static_cast<int>(what.size()), what.data());
  if (length <= 0) return;
  const auto shown = std::min(static_cast<std::size_t>(length), text.size() - 1);
  try {
    ShowError(std::string_view(text.data(), shown));
  } catch (...) {
    // The box itself failed (a platform's box may allocate): nothing more
    // can be told, and the host must go on.
  }
}
