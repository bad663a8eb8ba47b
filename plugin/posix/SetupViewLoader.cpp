// posix/SetupViewLoader.cpp - CreateSetupView for libtalvex.so: loads the
// dialog's module from beside this library the first time it is asked for,
// and a fresh copy of it once the module's display connection was lost.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The loader hands out one object per file name, so a fresh copy of the
// module comes from a file of its own: an anonymous one holding the same
// bytes, loaded by its /proc/self/fd name. That descriptor stays open while
// the copy is loaded, for the process's life: closed, its number, and with
// it the name, would come back for the next copy, and the loader would hand
// back the spent one. The spent copies stay loaded, unused, their toolkit's
// state out of everyone's way; a lost display is rare, and the copies are
// bounded.
constexpr int FreshCopiesAtMost = 16;

SetupViewFactory LoadFreshModule(std::string& failure) {
  static int freshCopies = 0;
  if (freshCopies == FreshCopiesAtMost) {
    failure = "the display connection was lost " + std::to_string(FreshCopiesAtMost) +
              " times; restart the host to show the dialog again";
    return nullptr;
  }
  const std::string path = ModulePath();
  const int source = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (source < 0 || fstat(source, &status) != 0) {
    failure = path + ": " + std::strerror(errno);
    if (source >= 0) close(source);
    return nullptr;
  }
  const int copy = memfd_create(SetupModuleFileName, MFD_CLOEXEC);
  off_t offset = 0;
  int copyError = copy < 0 ? errno : 0;
  while (!copyError && offset < status.st_size) {
    const ssize_t sent =
        sendfile(copy, source, &offset, static_cast<std::size_t>(status.st_size - offset));
    if (sent < 0) copyError = errno;
    if (sent == 0) copyError = EIO;  // the file shrank meanwhile
  }
  close(source);
  if (copyError) {
    failure = "no copy of " + path + ": " + std::strerror(copyError);
    if (copy >= 0) close(copy);
    return nullptr;
  }
  void* handle = dlopen(("/proc/self/fd/" + std::to_string(copy)).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    failure = dlerror();
    close(copy);
    return nullptr;
  }
  ++freshCopies;
  return FactoryOf(handle, failure);
}

bool IsSpent(const char* reason) {
  return std::strcmp(reason, SetupModuleDisplayLost) == 0 ||
         std::strcmp(reason, SetupModuleSpent) == 0;
}

}  // namespace

std::unique_ptr<SetupView> CreateSetupView(SetupHandlers& handlers) {
  // Only the host's thread calls Setup, so this needs no lock.
  static SetupViewFactory factory = nullptr;
  std::string failure;
  if (!factory) factory = LoadModule(failure);
  const char* reason = "";
  SetupView* view = factory ? factory(&handlers, &reason) : nullptr;
  if (!view && factory && IsSpent(reason)) {
    // Asked right away, so a display that is back shows the dialog now.
    const char* spentReason = reason;
    factory = LoadFreshModule(failure);
    view = factory ? factory(&handlers, &reason) : nullptr;
    // A loss found just now is what this Setup reports, not its sequel.
    if (!view && factory && std::strcmp(spentReason, SetupModuleDisplayLost) == 0)
      reason = spentReason;
  }
  if (!factory) reason = failure.c_str();
  if (!view) ShowError(std::string("The setup dialog cannot be shown: ") + reason);
  return std::unique_ptr<SetupView>(view);
}
