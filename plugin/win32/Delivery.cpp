// win32/Delivery.cpp - events reach the host as a message sent to its window.
#include <windows.h>

#include "KestroPlugins.h"
#include "Plugin.h"
#include "win32/SendFromListener.h"

void DeliverToHost(const TEventMessage& record, std::int32_t param) {
  // Sent, not posted: the record must stay valid until the window handled it.
  SendFromListener(static_cast<HWND>(Plugin().HostWindow), WM_PLUGINEVENT,
                   reinterpret_cast<WPARAM>(&record), static_cast<LPARAM>(param));
}
