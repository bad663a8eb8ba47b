// ErrorBox.cpp - the error box's seam; the box itself is the platform's.
#include "ErrorBox.h"

#include <atomic>

namespace {

std::atomic<ErrorBoxFn> errorBox{&ShowPlatformErrorBox};

}  // namespace

void ShowError(std::string_view text) { errorBox.load()(text); }

void SetErrorBox(ErrorBoxFn show) { errorBox.store(show ? show : &ShowPlatformErrorBox); }
