// Talvex.cpp - the plug-in's exported entry points, on every platform:
// C linkage with default visibility elsewhere, stdcall on Windows, where
// win32/Talvex.def gives them their plain names and ordinals. Setup's export
// is the platform's (posix/SetupExport.cpp, win32/SetupExport.cpp): it holds
// the library loaded while the dialog is open.
#include "Boundary.h"
#include "Plugin.h"
#include "SetupExport.h"
#include "module_path.h"
#include "settings.h"

namespace {

// An address only this library has. &Open will not do: where the host loaded
// another library exporting Open globally, the loader resolves our own
// reference to Open to that one, and we would read its udp.ini.
const char ownAddress = 0;

}  // namespace

const void* AddressInThisLibrary() { return &ownAddress; }

extern "C" {

TALVEX_EXPORT const char* TALVEX_CALL Open(int32_t /*A*/, TalvexHostHandle Host, int32_t /*B*/) {
  RunGuarded("open the plug-in", [Host] {
    // udp.ini lies beside this library, wherever the host loaded it from.
    const std::string library = ModuleFilePath(&ownAddress);
    PluginOpen(Host, SettingsPathBeside(library));
  });
  return PluginDescription;
}

TALVEX_EXPORT void TALVEX_CALL Close() { RunGuarded("close the plug-in", &PluginClose); }
TALVEX_EXPORT void TALVEX_CALL Start() { RunGuarded("start the listener", &PluginStart); }
TALVEX_EXPORT void TALVEX_CALL Stop() { RunGuarded("stop the listener", &PluginStop); }

}  // extern "C"
