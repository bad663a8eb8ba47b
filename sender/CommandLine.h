// CommandLine.h - how Mirvo splits a Windows command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// Splits `commandLine` (the program's name first) into its arguments:
/// runs of characters with codes 1 to 32 separate them; a double quote opens
/// a run in which blanks belong to the argument, up to the next double quote;
/// the quotes are dropped; a pair of double quotes at the start of an
/// argument is skipped. There are no backslash escapes. The list ends at the
/// first argument that comes out empty.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);
