// Plugin.h - the plug-in's state and what its exported entry points do.
//
// The platform's Talvex.cpp exports these under the host's names; the state
// is written only by the host's calls, never by a listener thread.
#pragma once

#include <string>

#include "Listener.h"
#include "talvex.h"

/// The host has started the plug-in and not stopped it.
extern bool Started;
/// The one running listener, whoever started it; whoever replaces or clears
/// this reference stops and frees the listener it held.
extern TUdpListener* Listener;
/// Full path of udp.ini beside the library.
extern std::string IniPath;

/// The description Open returns.
inline constexpr char PluginDescription[] = "Talvex reciever.";

/// Starts the socket layer (an error box on failure), remembers the settings
/// path and the host; returns PluginDescription.
const char* PluginOpen(TalvexHostHandle host, const std::string& settingsPath);

/// Stops any listener, waits for every listener thread to end, then shuts
/// the socket layer down.
void PluginClose();

/// Stops whatever listener exists, then starts one with the stored settings
/// that delivers to the host.
void PluginStart();

/// Stops the listener, if any; the plug-in is stopped either way.
void PluginStop();

/// The port the plug-in's listener receives on (udp.ini may say 0: any free
/// one); 0 while none is ready. For the host's thread, like the entry points.
std::int32_t PluginListeningPort();
