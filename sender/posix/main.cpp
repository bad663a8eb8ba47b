// posix/main.cpp - mirvo: sends its first argument as one event datagram.
#include <string_view>

#include "Mirvo.h"
#include "module_path.h"
#include "settings.h"

int main(int argc, char** argv) {
  // An empty argument is skipped, as "" is on Windows.
  for (int i = 1; i < argc; ++i) {
    const std::string_view text = argv[i];
    if (!text.empty()) return SendEvent(text, SettingsPathBeside(ProgramFilePath()));
  }
  return 0;
}
