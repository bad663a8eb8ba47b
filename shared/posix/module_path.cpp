// posix/module_path.cpp - module paths from the dynamic loader and /proc.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "module_path.h"

namespace {

// realpath allocates as much as the path needs.
std::string Absolute(const char* path) {
  char* resolved = realpath(path, nullptr);
  if (!resolved) return path;
  std::string result(resolved);
  free(resolved);
  return result;
}

}  // namespace

std::string ModuleFilePath(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  return Absolute(info.dli_fname);
}

std::string ProgramFilePath() { return Absolute("/proc/self/exe"); }
