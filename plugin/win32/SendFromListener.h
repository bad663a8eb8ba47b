// win32/SendFromListener.h - a listener's SendMessage, seen by its stoppers.
#pragma once

#include <windows.h>

/// SendMessageA to `window`, with the calling listener thread marked as
/// blocked sending to the window's thread meanwhile, so that a stop on that
/// thread knows whether the listener waits for it.
LRESULT SendFromListener(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
