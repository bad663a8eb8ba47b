// posix/main.cpp - mirvo: sends its first argument as one event datagram.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "DatagramExplainer.h"
#include "Mirvo.h"
#include "module_path.h"
#include "settings.h"

namespace {

constexpr char Usage[] =
    "usage: mirvo TEXT\n"
    "       mirvo --help | --version\n"
    "Sends TEXT as one UDP datagram to RemoteHost and Port of the udp.ini beside\n"
    "this program (127.0.0.1, port 9876, without one), for the Talvex plug-in to\n"
    "make an event of: TYPE,ID[,PARAM[,E0[,E1[,E2[,E3]]]]], for instance\n"
    "  mirvo \"TEST,EVENT,1,'Testing','Extended','Parameters',2147483647\"\n"
    "Arguments after TEXT are ignored. A text that makes no event is sent all the\n"
    "same, after a warning; talvex-host --explain TEXT tells what the plug-in makes\n"
    "of it. Status 0 when the datagram was sent, 1 when it could not be.\n";

// Said before sending, so that a mistake shows where it is made; the text
// goes as it is all the same, as scripts rely on.
void WarnIfNoEvent(std::string_view text) {
  if (const std::optional<std::string> why = WhyNoEvent(text)) {
    std::fprintf(stderr,
                 "mirvo: warning: the plug-in makes no event of this text: %s (sent all "
                 "the same)\n",
                 why->c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An empty argument is skipped, as "" is on Windows.
  for (int i = 1; i < argc; ++i) {
    const std::string_view text = argv[i];
    if (text.empty()) continue;
    // Neither is a datagram an event could come from: no comma.
    if (text == "--help" || text == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    }
    if (text == "--version") {
      std::printf("mirvo %s\n", TALVEX_VERSION);
      return 0;
    }
    WarnIfNoEvent(text);
    return SendEvent(text, SettingsPathBeside(ProgramFilePath()));
  }
  return 0;
}
