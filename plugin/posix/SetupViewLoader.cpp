// posix/SetupViewLoader.cpp - CreateSetupView for libtalvex.so: loads the
// dialog's module from beside this library the first time it is asked for.
#include <dlfcn.h>

#include <string>

#include "ErrorBox.h"
#include "SetupModule.h"
#include "module_path.h"

namespace {

// The factory, looked up once; the module stays loaded for the process's
// life, since its toolkit keeps state that cannot be unloaded safely.
SetupViewFactory LoadFactory(std::string& failure) {
  const std::string library = ModuleFilePath(reinterpret_cast<const void*>(&LoadFactory));
  const std::string module = library.substr(0, library.rfind('/') + 1) + SetupModuleFileName;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    failure = "The setup dialog cannot be shown: " + std::string(dlerror());
    return nullptr;
  }
  // dlsym's result as a function pointer, as POSIX allows.
  auto factory = reinterpret_cast<SetupViewFactory>(dlsym(handle, SetupViewFactoryName));
  if (!factory) failure = "The setup dialog cannot be shown: " + std::string(dlerror());
  return factory;
}

}  // namespace

std::unique_ptr<SetupView> CreateSetupView(SetupHandlers& handlers) {
  // Only the host's thread calls Setup, so this needs no lock.
  static std::string failure;
  static const SetupViewFactory factory = LoadFactory(failure);
  if (!factory) {
    ShowError(failure);
    return nullptr;
  }
  const char* reason = "";
  std::unique_ptr<SetupView> view(factory(&handlers, &reason));
  if (!view) ShowError(std::string("The setup dialog cannot be shown: ") + reason);
  return view;
}
