// Mirvo.h - sends one event datagram to the host and port in udp.ini.
#pragma once

#include <string>
#include <string_view>

/// Sends `eventText` unchanged as one datagram to RemoteHost and Port of the
/// settings file at `settingsPath`. Errors go to the error box. Returns the
/// exit status: 0 when sent, 1 when an error was reported.
int SendEvent(std::string_view eventText, const std::string& settingsPath);
