// Module paths from the loader: a program's own file, and the module that
// holds an address rather than the program that asks.
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>

#include "module_path.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(ModulePathTest, ProgramFileIsThisTestProgram) {
  const std::string program = ProgramFilePath();
  EXPECT_TRUE(EndsWith(Lower(program), "\\win32_test.exe")) << program;
  EXPECT_EQ(program.find(':'), 1u) << "not a full path: " << program;
}

TEST(ModulePathTest, AddressInsideTheProgramGivesTheProgram) {
  EXPECT_EQ(ModuleFilePath(reinterpret_cast<const void*>(&Lower)), ProgramFilePath());
}

TEST(ModulePathTest, AddressInsideASystemLibraryGivesThatLibrary) {
  const void* kernel = GetModuleHandleA("kernel32.dll");
  const std::string path = ModuleFilePath(kernel);
  EXPECT_TRUE(EndsWith(Lower(path), "\\kernel32.dll")) << path;
}

TEST(ModulePathTest, AddressInNoModuleGivesNothing) {
  const int onTheStack = 0;
  EXPECT_EQ(ModuleFilePath(&onTheStack), "");
}

}  // namespace
