// win32/ErrorBox.cpp - the error box as a Windows message box.
#include <windows.h>

#include <string>

#include "ErrorBox.h"

namespace {

// No owner window: the box may come from the listener thread, which has
// none. Task-modal keeps the host's windows from being used meanwhile;
// foreground and topmost keep it from opening unseen behind them.
constexpr UINT ErrorBoxStyle = MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST;
static_assert(ErrorBoxStyle == 0x52010);

}  // namespace

void ShowPlatformErrorBox(std::string_view text) {
  MessageBoxA(nullptr, std::string(text).c_str(), std::string(ErrorBoxCaption).c_str(),
              ErrorBoxStyle);
}

void ShowNotice(std::string_view text) {
  OutputDebugStringA((std::string(ErrorBoxCaption) + ": " + std::string(text) + "\n").c_str());
}
