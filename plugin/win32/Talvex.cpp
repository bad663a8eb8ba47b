// win32/Talvex.cpp - the plug-in's entry points; Talvex.def exports them.
#include "Plugin.h"
#include "module_path.h"
#include "settings.h"

extern "C" {

const char* TALVEX_CALL Open(int32_t /*A*/, TalvexHostHandle Host, int32_t /*B*/) {
  // udp.ini lies beside this library, not beside the host's program.
  const std::string library = ModuleFilePath(reinterpret_cast<const void*>(&Open));
  return PluginOpen(Host, SettingsPathBeside(library));
}

void TALVEX_CALL Close() { PluginClose(); }
void TALVEX_CALL Start() { PluginStart(); }
void TALVEX_CALL Stop() { PluginStop(); }

}  // extern "C"
