// What a udp.ini holds that the reads would quietly ignore: each finding's
// line and text, and which of them close the listener.
#include "SettingsCheck.h"

#include <gtest/gtest.h>

#include "ErrorBox.h"
#include "TempDir.h"

#include <string>
#include <vector>

namespace {

struct CheckCase {
  const char* name;
  std::string text;
  std::vector<std::string> findings;  // FindingLine of each, "!" before those that close
};

void PrintTo(const CheckCase& row, std::ostream* out) { *out << row.name; }

class SettingsCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(SettingsCheckTest, FindsWhatTheReadsIgnore) {
  std::vector<std::string> found;
  for (const SettingsFinding& finding : CheckSettingsText(GetParam().text)) {
    std::string line = finding.Closes ? "!" : "";
    found.push_back(line.append(FindingLine(finding)));
  }
  EXPECT_EQ(found, GetParam().findings);
}

const std::string Closes =
    "; nobody is heard until it is fixed (the list's key is AllowedSenders, under [Setup])";

INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsCheckTest,
    testing::Values(
        CheckCase{"Empty", "", {}},
        CheckCase{"AllKnownInAnyCaseWithComments",
                  "; ours\r\n# also\r\n[setup]\r\nport=0x2694\r\nBOUNDIP=0.0.0.0\r\n"
                  "RemoteHost=h\r\nAllowedSenders=10.0.0.1\r\nMulticastInterface=1.2.3.4\r\n"
                  "MulticastTTL=2\r\n",
                  {}},
        CheckCase{"TypoInAKey",
                  "[Setup]\nProt=9900\n",
                  {"line 2: unknown key \"Prot\" in [Setup], ignored (did you mean Port?)"}},
        CheckCase{"NothingNear",
                  "[Setup]\nColour=red\n",
                  {"line 2: unknown key \"Colour\" in [Setup], ignored (the keys are Port, "
                   "BoundIP, RemoteHost, AllowedSenders, MulticastInterface, MulticastTTL)"}},
        CheckCase{"TypoInTheSection",
                  "[Stup]\nPort=9900\n",
                  {"line 1: no [Setup] section, so every key here is ignored (did you mean "
                   "[Setup]?)"}},
        CheckCase{"KeyOutsideAnySection",
                  "Port=9900\n[Setup]\nBoundIP=0.0.0.0\n",
                  {"line 1: \"Port\" is outside any section, ignored (keys belong under [Setup])"}},
        CheckCase{"PortNotANumber",
                  "[Setup]\nPort=99OO\n",
                  {"line 2: Port=99OO is not a number, so port 9876 is used"}},
        CheckCase{"PortWithoutValue",
                  "[Setup]\nPort\n",
                  {"line 2: Port= is not a number, so port 9876 is used"}},
        CheckCase{"PortSetTwice",
                  "[Setup]\nPort=1\nPort=2\n",
                  {"line 3: \"Port\" is set twice in [Setup], ignored (the first one counts)"}},
        CheckCase{"SecondSetupSection",
                  "[Setup]\nPort=1\n[Other]\nx=1\n[Setup]\nBoundIP=0.0.0.0\n",
                  {"line 6: \"BoundIP\" is in a second [Setup] section, ignored (keys belong "
                   "under [Setup])"}},
        CheckCase{"OtherSectionsAreLeftAlone", "[Setup]\nPort=1\n[Other]\nPrt=1\n", {}},
        CheckCase{"ListMisspelt",
                  "[Setup]\nBoundIP=0.0.0.0\nAllowedSender=10.0.0.0/8\n",
                  {"!line 3: unknown key \"AllowedSender\" in [Setup]" + Closes}},
        CheckCase{"ListInTheWrongSection",
                  "[Stup]\nAllowedSenders=10.0.0.1\n",
                  {"line 1: no [Setup] section, so every key here is ignored (did you mean "
                   "[Setup]?)",
                   "!line 2: \"AllowedSenders\" is outside [Setup]" + Closes}},
        // Far from every key: told, without a table of its length.
        CheckCase{"LongName",
                  "[Setup]\n" + std::string(100000, 'x') + "=1\n",
                  {"line 2: unknown key \"" + std::string(100000, 'x') +
                   "\" in [Setup], ignored (the keys are Port, BoundIP, RemoteHost, "
                   "AllowedSenders, MulticastInterface, MulticastTTL)"}},
        CheckCase{"SeveralInLineOrder",
                  "Prot=1\n[Setup]\nPort=x\nBondIP=1\n",
                  {"line 1: \"Prot\" is outside any section, ignored (keys belong under [Setup])",
                   "line 3: Port=x is not a number, so port 9876 is used",
                   "line 4: unknown key \"BondIP\" in [Setup], ignored (did you mean BoundIP?)"}}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
std::vector<std::string> notices;
void RecordNotice(std::string_view text) { notices.emplace_back(text); }

// Start's warnings, one line each, but not thousands of them.
TEST(SettingsWarningsTest, ShowsTwentyThenCounts) {
  const TempDir directory;
  std::string text = "[Setup]\n";
  for (int i = 0; i < 25; ++i) text += "Unknown" + std::to_string(i) + "=1\n";
  directory.Write("udp.ini", text);
  const std::string path = directory.File("udp.ini");
  notices.clear();
  SetErrorBox(&RecordNotice);
  ShowSettingsWarnings(path);
  SetErrorBox(nullptr);
  ASSERT_EQ(notices.size(), 21u);
  EXPECT_EQ(notices.front(), path +
                                 " line 2: unknown key \"Unknown0\" in [Setup], ignored (the "
                                 "keys are Port, BoundIP, RemoteHost, AllowedSenders, "
                                 "MulticastInterface, MulticastTTL)");
  EXPECT_EQ(notices.back(), path + ": 5 more lines like these; talvex-host --check lists them all");
}
#endif

}  // namespace
