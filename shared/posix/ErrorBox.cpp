// posix/ErrorBox.cpp - off Windows the error box is one line on the error
// stream, which a host's terminal or log keeps.
#include <cstdio>

#include "ErrorBox.h"

void ShowPlatformErrorBox(std::string_view text) {
  // One write, so lines from several threads never interleave.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(ErrorBoxCaption.size()),
               ErrorBoxCaption.data(), static_cast<int>(text.size()), text.data());
}

void ShowNotice(std::string_view text) { ShowError(text); }
