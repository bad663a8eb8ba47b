// Talvex.cpp - the plug-in's exported entry points, on every platform:
// C linkage with default visibility elsewhere, stdcall on Windows, where
// win32/Talvex.def gives them their plain names and ordinals.
#include "Plugin.h"
#include "frmSetup.h"
#include "module_path.h"
#include "settings.h"

namespace {

// An address only this library has. &Open will not do: where the host loaded
// another library exporting Open globally, the loader resolves our own
// reference to Open to that one, and we would read its udp.ini.
const char ownAddress = 0;

}  // namespace

extern "C" {

TALVEX_EXPORT const char* TALVEX_CALL Open(int32_t /*A*/, TalvexHostHandle Host, int32_t /*B*/) {
  // udp.ini lies beside this library, wherever the host loaded it from.
  const std::string library = ModuleFilePath(&ownAddress);
  return PluginOpen(Host, SettingsPathBeside(library));
}

TALVEX_EXPORT void TALVEX_CALL Close() { PluginClose(); }
TALVEX_EXPORT void TALVEX_CALL Start() { PluginStart(); }
TALVEX_EXPORT void TALVEX_CALL Stop() { PluginStop(); }
TALVEX_EXPORT void TALVEX_CALL Setup() { TSetupForm::Setup(); }

}  // extern "C"
