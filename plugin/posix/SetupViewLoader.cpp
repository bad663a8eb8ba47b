// posix/SetupViewLoader.cpp - CreateSetupView for libtalvex.so: loads the
// dialog's module from beside this library the first time it is asked for,
// and a fresh copy of it once the module's display connection was lost.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ErrorBox.h"
#include "SetupModule.h"
#include "module_path.h"

namespace {

std::string ModulePath() {
  const std::string library = ModuleFilePath(reinterpret_cast<const void*>(&ModulePath));
  return library.substr(0, library.rfind('/') + 1) + SetupModuleFileName;
}

SetupViewFactory FactoryOf(void* handle, std::string& failure) {
  // dlsym's result as a function pointer, as POSIX allows.
  auto factory = reinterpret_cast<SetupViewFactory>(dlsym(handle, SetupViewFactoryName));
  if (!factory) failure = dlerror();
  return factory;
}

SetupViewFactory LoadModule(std::string& failure) {
  void* handle = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    failure = dlerror();
    return nullptr;
  }
  return FactoryOf(handle, failure);
}

// The loader hands out one object per file, so a fresh copy of the module
// comes from a file of its own: an anonymous one holding the same bytes. The
// spent copy stays loaded, unused, its toolkit's state out of everyone's way;
// a lost display is rare enough for that to cost little.
SetupViewFactory LoadFreshModule(std::string& failure) {
  const int source = open(ModulePath().c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (source < 0 || fstat(source, &status) != 0) {
    failure = ModulePath() + ": " + std::strerror(errno);
    if (source >= 0) close(source);
    return nullptr;
  }
  const int copy = memfd_create(SetupModuleFileName, MFD_CLOEXEC);
  off_t offset = 0;
  bool copied = copy >= 0;
  while (copied && offset < status.st_size)
    copied = sendfile(copy, source, &offset, static_cast<std::size_t>(status.st_size - offset)) > 0;
  close(source);
  if (!copied) {
    failure = std::string("no copy of the dialog's module: ") + std::strerror(errno);
    if (copy >= 0) close(copy);
    return nullptr;
  }
  void* handle = dlopen(("/proc/self/fd/" + std::to_string(copy)).c_str(), RTLD_NOW | RTLD_LOCAL);
  close(copy);  // the mapping keeps what it needs
  if (!handle) {
    failure = dlerror();
    return nullptr;
  }
  return FactoryOf(handle, failure);
}

}  // namespace

std::unique_ptr<SetupView> CreateSetupView(SetupHandlers& handlers) {
  // Only the host's thread calls Setup, so this needs no lock.
  static SetupViewFactory factory = nullptr;
  std::string failure;
  if (!factory) factory = LoadModule(failure);
  const char* reason = "";
  SetupView* view = factory ? factory(&handlers, &reason) : nullptr;
  if (!view && factory && std::strcmp(reason, SetupModuleDisplayLost) == 0) {
    factory = LoadFreshModule(failure);
    view = factory ? factory(&handlers, &reason) : nullptr;
  }
  if (!factory) reason = failure.c_str();
  if (!view) ShowError(std::string("The setup dialog cannot be shown: ") + reason);
  return std::unique_ptr<SetupView>(view);
}
