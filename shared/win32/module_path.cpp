// win32/module_path.cpp - module paths from the loader, any length.
#include <windows.h>

#include <string>

#include "module_path.h"

namespace {

// GetModuleFileNameA cuts a path that does not fit and then returns the
// buffer's size, so the buffer grows until the path fits with room to spare.
std::string FileNameOf(HMODULE module) {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::string ModuleFilePath(const void* address) {
  HMODULE module = nullptr;
  const DWORD flags =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!GetModuleHandleExA(flags, static_cast<LPCSTR>(address), &module)) return {};
  return FileNameOf(module);
}

std::string ProgramFilePath() { return FileNameOf(nullptr); }
