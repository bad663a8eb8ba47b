// CommandLine.cpp - splits a command line by the sender's rules.
#include "CommandLine.h"

namespace {

bool IsSeparator(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }
bool IsArgumentCharacter(char c) { return static_cast<unsigned char>(c) > ' '; }

// Skips separators and any "" pairs that open the next argument.
void SkipToArgument(std::string_view& rest) {
  for (;;) {
    while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
    if (rest.substr(0, 2) != "\"\"") return;
    rest.remove_prefix(2);
  }
}

std::string TakeArgument(std::string_view& rest) {
  std::string argument;
  while (!rest.empty() && IsArgumentCharacter(rest.front())) {
    if (rest.front() != '"') {
      argument += rest.front();
      rest.remove_prefix(1);
      continue;
    }
    rest.remove_prefix(1);
    const std::size_t close =
        std::min(rest.find_first_of(std::string_view("\"\0", 2)), rest.size());
    argument += rest.substr(0, close);
    rest.remove_prefix(close);
    if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  }
  return argument;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  commandLine = commandLine.substr(0, commandLine.find('\0'));
  std::vector<std::string> arguments;
  for (;;) {
    SkipToArgument(commandLine);
    std::string argument = TakeArgument(commandLine);
    if (argument.empty()) return arguments;
    arguments.push_back(std::move(argument));
  }
}
