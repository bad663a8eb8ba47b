// PluginUnderTest.cpp - copying, loading, opening and closing the plug-in.
#include "PluginUnderTest.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "settings.h"

namespace {

// The plug-in reads udp.ini beside itself.
std::filesystem::path CopyPlugin(const std::filesystem::path& library, const TempDir& directory,
                                 std::uint16_t port) {
  const std::filesystem::path copy = directory.Path() / library.filename();
  std::filesystem::copy_file(library, copy);
  const std::string ini = directory.File(std::string(SettingsFileName));
  if (!WriteIniString(ini, SettingsSection, PortKey, std::to_string(port)) ||
      !WriteIniString(ini, SettingsSection, BoundIPKey, DefaultBoundIP)) {
    throw std::runtime_error("cannot write " + ini);
  }
  return copy;
}

void* Load(const std::filesystem::path& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
  return library;
}

// dlsym's result as a function pointer, as POSIX allows. It throws rather
// than return none, so that a missing export is reported under this
// program's name, not under the host's that ResolveExports speaks for.
void (*LookUpExportOrThrow(void* library, const char* name))() {
  auto* function = reinterpret_cast<void (*)()>(dlsym(library, name));
  if (!function) throw std::runtime_error(std::string("the plug-in has no export ") + name);
  return function;
}

void DeliverToSink(void* context, const TEventMessage* /*record*/, int32_t param) {
  static_cast<EventSink*>(context)->OnEvent(param);
}

}  // namespace

void PluginUnderTest::Unloader::operator()(void* library) const { dlclose(library); }

PluginUnderTest::PluginUnderTest(const std::filesystem::path& library, std::uint16_t port,
                                 EventSink& sink)
    : copy_(CopyPlugin(library, directory_, port)),
      library_(Load(copy_)),
      host_{&DeliverToSink, &sink} {
  // Never false: the look-up throws first.
  ResolveExports(&LookUpExportOrThrow, library_.get(), exports_);
  exports_.Open(0, &host_, 0);
}

PluginUnderTest::~PluginUnderTest() { exports_.Close(); }
