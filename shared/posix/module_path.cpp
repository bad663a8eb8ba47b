// posix/module_path.cpp - module paths from the dynamic loader and /proc.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "module_path.h"

namespace {

// realpath allocates as much as the path needs; freed even when the copy
// of it fails.
std::string Absolute(const char* path) {
  const std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
  if (!resolved) return path;
  return resolved.get();
}

}  // namespace

std::string ModuleFilePath(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  return Absolute(info.dli_fname);
}

std::string ProgramFilePath() { return Absolute("/proc/self/exe"); }
