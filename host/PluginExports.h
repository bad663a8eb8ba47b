// PluginExports.h - the plug-in's entry points, as a host finds them by name.
#pragma once

#include <cstdio>

#include "talvex.h"

struct PluginExports {
  decltype(&::Open) Open = nullptr;
  decltype(&::Close) Close = nullptr;
  decltype(&::Start) Start = nullptr;
  decltype(&::Stop) Stop = nullptr;
  decltype(&::Setup) Setup = nullptr;  // absent from plug-ins built without the dialog
};

/// A platform's look-up of an export by name (dlsym, GetProcAddress), as the
/// one function type every other converts from freely.
using ExportLookup = void (*(*)(void* library, const char* name))();

template <typename Function>
bool ResolveExport(ExportLookup lookup, void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(lookup(library, name));
  if (!function) std::fprintf(stderr, "talvex-host: the plug-in has no export %s\n", name);
  return function != nullptr;
}

/// Finds the four entry points every plug-in has, and Setup where it is;
/// false, after saying which is missing, when one of the four is not there.
inline bool ResolveExports(ExportLookup lookup, void* library, PluginExports& exports) {
  exports.Setup = reinterpret_cast<decltype(exports.Setup)>(lookup(library, "Setup"));
  return ResolveExport(lookup, library, "Open", exports.Open) &&
         ResolveExport(lookup, library, "Close", exports.Close) &&
         ResolveExport(lookup, library, "Start", exports.Start) &&
         ResolveExport(lookup, library, "Stop", exports.Stop);
}
