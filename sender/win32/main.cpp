// win32/main.cpp - Mirvo.exe: sends its first argument as one event datagram.
#include <windows.h>

#include "CommandLine.h"
#include "Mirvo.h"
#include "module_path.h"
#include "settings.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // The sender's own splitting rules, not the C runtime's: quotes and
  // backslashes inside an event's text reach the datagram as typed.
  const std::vector<std::string> arguments = SplitCommandLine(GetCommandLineA());
  if (arguments.size() < 2) return 0;
  return SendEvent(arguments[1], SettingsPathBeside(ProgramFilePath()));
}
