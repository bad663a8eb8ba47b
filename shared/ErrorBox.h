// ErrorBox.h - how a failure reaches the user: one box captioned "Talvex".
//
// ShowError is the only way the system reports a failure. Each platform
// decides how the box looks (win32/ErrorBox.cpp: a task-modal, topmost
// message box with the error icon; posix/ErrorBox.cpp: one line on the error
// stream). Tests install their own box with SetErrorBox so that nothing ever
// waits for a person to dismiss it.
#pragma once

#include <string_view>

/// The caption of every error box.
inline constexpr std::string_view ErrorBoxCaption = "Talvex";

/// Shows `text` and returns once the user dismissed it. Safe on any thread.
void ShowError(std::string_view text);

/// Where ShowError goes: `show` instead of the platform's own box, or the
/// platform's own again for nullptr.
using ErrorBoxFn = void (*)(std::string_view text);
void SetErrorBox(ErrorBoxFn show);

/// The platform's own box, whatever SetErrorBox installed; defined in
/// posix/ErrorBox.cpp or win32/ErrorBox.cpp.
void ShowPlatformErrorBox(std::string_view text);

/// Tells the user something that needs no answer, such as datagrams lost in
/// a burst: off Windows one line on the error stream, through the error box
/// (so tests see it); on Windows the debugger's output, since a box per burst
/// would stop the user at every one.
void ShowNotice(std::string_view text);
