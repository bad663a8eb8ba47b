// module_path.h - where a deliverable's own file lies, for its udp.ini.
#pragma once

#include <string>

/// The full path of the module (library or program) that holds `address`,
/// any length; empty when the platform cannot tell.
std::string ModuleFilePath(const void* address);

/// The full path of the running program's file, any length.
std::string ProgramFilePath();
