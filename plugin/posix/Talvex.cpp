// posix/Talvex.cpp - the plug-in's C entry points for hosts that dlopen it.
#include "Plugin.h"
#include "module_path.h"
#include "settings.h"

extern "C" {

TALVEX_EXPORT const char* Open(int32_t /*A*/, TalvexHostHandle Host, int32_t /*B*/) {
  // udp.ini lies beside this library, wherever the host loaded it from.
  const std::string library = ModuleFilePath(reinterpret_cast<const void*>(&Open));
  return PluginOpen(Host, SettingsPathBeside(library));
}

TALVEX_EXPORT void Close() { PluginClose(); }
TALVEX_EXPORT void Start() { PluginStart(); }
TALVEX_EXPORT void Stop() { PluginStop(); }

}  // extern "C"
