// Boundary.h - where our code returns to code that is not ours.
//
// An exception that leaves an entry point, a listener thread or a toolkit's
// callback ends the host's process. Each such place runs its work through
// RunGuarded, which turns any exception into the error box and returns.
#pragma once

#include <new>
#include <string_view>
#include <utility>

/// Shows "Not enough memory to WHAT." after an allocation failure, and
/// "Unable to WHAT." after any other exception; allocates nothing itself.
void ShowFailureToDo(std::string_view what, bool outOfMemory) noexcept;

/// Runs `action`; an exception that leaves it is shown with ShowFailureToDo.
template <typename Action>
void RunGuarded(std::string_view what, Action&& action) noexcept {
  try {
    std::forward<Action>(action)();
  } catch (const std::bad_alloc&) {
    ShowFailureToDo(what, true);
  } catch (...) {
    ShowFailureToDo(what, false);
  }
}
