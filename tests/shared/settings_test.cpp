// udp.ini: reading and writing through whichever profile functions the build
// links (the Windows ones under Wine, the project's own elsewhere), so that
// both are held to the same cases; then the text rules on their own.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "IniText.h"
#include "TempDir.h"
#include "settings.h"

namespace {

using namespace std::string_literals;

// Bytes as a C literal would spell them, so line breaks and NULs show.
std::string Escaped(std::string_view bytes) {
  std::ostringstream out;
  for (const char c : bytes) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '\r') {
      out << "\\r";
    } else if (c == '\n') {
      out << "\\n";
    } else if (c == '\\' || c == '"') {
      out << '\\' << c;
    } else if (code < 32 || code > 126) {
      const char* digits = "0123456789abcdef";
      out << "\\x" << digits[code >> 4] << digits[code & 15];
    } else {
      out << c;
    }
  }
  return '"' + out.str() + '"';
}

// Each test is named after its case.
template <typename Case>
std::string NameOf(const testing::TestParamInfo<Case>& tested) {
  return tested.param.name;
}

std::string Shown(const std::optional<std::string>& bytes) {
  return bytes ? Escaped(*bytes) : "(no file)";
}

std::optional<std::string> FileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::vector<std::string> EntriesOf(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// ---------------------------------------------------------------------------
// One table for both platforms. Files that a write rewrites are written the
// way the platform writes them ("\r\n", no blanks around '='), since the
// Windows functions may lay out the untouched lines anew.

enum class Operation { ReadText, ReadInteger, WriteText, WriteInteger };

constexpr const char* Fallback = "none";
constexpr std::int32_t FallbackNumber = -7;

struct SettingsCase {
  const char* name;
  std::optional<std::string> before;  // udp.ini's bytes; none: there is no file
  Operation operation = Operation::ReadText;
  std::string section = "Setup";
  std::string key = "Port";
  std::string text = Fallback;           // the default read, or the text written
  std::int32_t number = FallbackNumber;  // the default read, or the number written
  std::string expected;  // the value read (numbers in decimal), or the file after a write
};

void PrintTo(const SettingsCase& settingsCase, std::ostream* out) { *out << settingsCase.name; }

SettingsCase Read(const char* name, std::optional<std::string> before, std::string expected) {
  return {.name = name, .before = std::move(before), .expected = std::move(expected)};
}

SettingsCase ReadNumber(const char* name, std::optional<std::string> before,
                        std::int32_t expected) {
  return {.name = name,
          .before = std::move(before),
          .operation = Operation::ReadInteger,
          .expected = std::to_string(expected)};
}

SettingsCase Write(const char* name, std::optional<std::string> before, std::string value,
                   std::string after) {
  return {.name = name,
          .before = std::move(before),
          .operation = Operation::WriteText,
          .text = std::move(value),
          .expected = std::move(after)};
}

class SettingsFileTest : public testing::TestWithParam<SettingsCase> {
 protected:
  // The value read, or the file's bytes after the write.
  std::string Outcome(const SettingsCase& c) {
    switch (c.operation) {
      case Operation::ReadText:
        return ReadIniString(path_, c.section, c.key, c.text);
      case Operation::ReadInteger:
        return std::to_string(ReadIniInteger(path_, c.section, c.key, c.number));
      case Operation::WriteText:
        EXPECT_EQ(WriteSetting(path_, c.key, c.text), std::nullopt);
        return FileBytes(path_).value_or("(no file)");
      case Operation::WriteInteger:
        EXPECT_EQ(WriteSetting(path_, c.key, c.number), std::nullopt);
        return FileBytes(path_).value_or("(no file)");
    }
    return {};
  }

  TempDir directory_;
  std::string path_ = directory_.File("udp.ini");
};

TEST_P(SettingsFileTest, BehavesAsThePlatform) {
  const SettingsCase& c = GetParam();
  if (c.before) directory_.Write("udp.ini", *c.before);
  SCOPED_TRACE("udp.ini before: " + Shown(c.before) + ", section " + Escaped(c.section) + ", key " +
               Escaped(c.key));
  EXPECT_EQ(Escaped(Outcome(c)), Escaped(c.expected));
  std::vector<std::string> leftovers = EntriesOf(directory_.Path());
  std::erase(leftovers, "udp.ini");
  EXPECT_EQ(leftovers, std::vector<std::string>{}) << "nothing but udp.ini may be left behind";
}

const std::string Long2047(2047, 'v');
const std::string Long3000(3000, 'v');

INSTANTIATE_TEST_SUITE_P(
    Reads, SettingsFileTest,
    testing::Values(
        SettingsCase{
            .name = "MissingFileGivesDefault", .before = std::nullopt, .expected = Fallback},
        Read("MissingSectionGivesDefault", "[Other]\r\nPort=1\r\n", Fallback),
        Read("MissingKeyGivesDefault", "[Setup]\r\nBoundIP=1.2.3.4\r\n", Fallback),
        Read("KeyInAnotherSectionGivesDefault", "[Other]\r\nPort=1\r\n[Setup]\r\nX=1\r\n",
             Fallback),
        Read("KeyBeforeAnySectionGivesDefault", "Port=1\r\n[Setup]\r\n", Fallback),
        Read("KeyWithoutEqualsGivesDefault", "[Setup]\r\nPort\r\n", Fallback),
        Read("EmptyValueIsEmpty", "[Setup]\r\nPort=\r\n", ""),
        Read("Found", "[Setup]\r\nBoundIP=1.2.3.4\r\nPort=5\r\n", "5"),
        Read("NamesIgnoreCase", "[sEtUp]\r\nPORT=5\r\n", "5"),
        Read("BlanksAroundNamesAndValues", " \t[ Setup ]\t \r\n\t Port \t=  a b \t\r\n", "a b"),
        Read("FormFeedVerticalTabAndCtrlZAreBlanks", "[Setup]\r\nPort=\f\v5\x1a\r\n", "5"),
        Read("OtherControlsAreText", "[Setup]\r\nPort=\x01 5\r\n", "\x01 5"),
        Read("DoubleQuotesRemoved", "[Setup]\r\nPort=\"  a  \"\r\n", "  a  "),
        Read("SingleQuotesRemoved", "[Setup]\r\nPort='a'\r\n", "a"),
        Read("QuotesOutsideBlanksRemoved", "[Setup]\r\nPort=  \"a\"  \r\n", "a"),
        Read("EmptyQuotes", "[Setup]\r\nPort=\"\"\r\n", ""),
        Read("MixedQuotesStay", "[Setup]\r\nPort='a\"\r\n", "'a\""),
        Read("LoneQuoteStays", "[Setup]\r\nPort=\"\r\n", "\""),
        Read("OpeningQuoteAloneStays", "[Setup]\r\nPort=\"a\r\n", "\"a"),
        Read("OneQuotePairRemoved", "[Setup]\r\nPort=\"\"\"\r\n", "\""),
        Read("InnerQuotesStay", "[Setup]\r\nPort=a\"b\"\r\n", "a\"b\""),
        Read("ValueOf2047Kept", "[Setup]\r\nPort=" + Long2047 + "\r\n", Long2047),
        Read("LongValueCutAt2047", "[Setup]\r\nPort=" + Long3000 + "\r\n", Long2047),
        Read("LongQuotedValueCutAt2047", "[Setup]\r\nPort=\"" + Long3000 + "\"\r\n", Long2047),
        Read("FirstMatchingSectionOnly", "[Setup]\r\nA=1\r\n[SETUP]\r\nPort=2\r\n", Fallback),
        Read("FirstMatchingKeyWins", "[Setup]\r\nPort=1\r\nport=2\r\n", "1"),
        Read("LfLineBreaks", "[Setup]\nPort=5\n", "5"),
        Read("CrLineBreaks", "[Setup]\rPort=5\r", "5"),
        Read("NoFinalLineBreak", "[Setup]\r\nPort=5", "5"),
        Read("ByteOrderMarkSkipped", "\xEF\xBB\xBF[Setup]\r\nPort=5\r\n", "5"),
        Read("SemicolonLineIsNoMatch", "[Setup]\r\n;Port=5\r\n", Fallback),
        Read("SemicolonInValueIsText", "[Setup]\r\nPort=5 ;note\r\n", "5 ;note"),
        Read("EqualsInValueIsText", "[Setup]\r\nPort=a=b\r\n", "a=b"),
        Read("SectionLineEndsAtLastBracket", "[Setup] ; main\r\nPort=5\r\n", "5"),
        Read("UnclosedBracketStartsNoSection", "[Setup]\r\n[Other\r\nPort=5\r\n", "5"),
        Read("NulEndsValue", "[Setup]\r\nPort=5\0 6\r\n"s, "5"),
        Read("NulEndsKeyName", "[Setup]\r\nPort\0x=5\r\n"s, "5"),
        SettingsCase{.name = "DefaultLosesTrailingSpaces",
                     .before = std::nullopt,
                     .text = "  d d  ",
                     .expected = "  d d"},
        SettingsCase{.name = "DefaultKeepsTrailingTab",
                     .before = std::nullopt,
                     .text = "d\t",
                     .expected = "d\t"},
        SettingsCase{.name = "DefaultOfSpacesKeepsOne",
                     .before = std::nullopt,
                     .text = "   ",
                     .expected = " "},
        SettingsCase{.name = "LongDefaultCutAt2047",
                     .before = std::nullopt,
                     .text = Long3000,
                     .expected = Long2047},
        SettingsCase{.name = "RequestedNamesTrimmed",
                     .before = "[Setup]\r\nPort=5\r\n",
                     .section = " Setup\t",
                     .key = "\tPort ",
                     .expected = "5"}),
    NameOf<SettingsCase>);

INSTANTIATE_TEST_SUITE_P(
    Integers, SettingsFileTest,
    testing::Values(ReadNumber("Decimal", "[Setup]\r\nPort=80\r\n", 80),
                    ReadNumber("BlankBeforeDigits", "[Setup]\r\nPort= 80\r\n", 80),
                    ReadNumber("QuotedDigits", "[Setup]\r\nPort=\"80\"\r\n", 80),
                    ReadNumber("ZeroXPrefix", "[Setup]\r\nPort=0x2694\r\n", 9876),
                    ReadNumber("ZeroBigXPrefix", "[Setup]\r\nPort=0X2694\r\n", 9876),
                    ReadNumber("DollarPrefix", "[Setup]\r\nPort=$2694\r\n", 9876),
                    ReadNumber("ZeroXAlone", "[Setup]\r\nPort=0x\r\n", FallbackNumber),
                    ReadNumber("ZeroXThenSign", "[Setup]\r\nPort=0x-1\r\n", FallbackNumber),
                    ReadNumber("NegativeZeroX", "[Setup]\r\nPort=-0x10\r\n", -16),
                    ReadNumber("AllOnesIsMinusOne", "[Setup]\r\nPort=0xFFFFFFFF\r\n", -1),
                    ReadNumber("Letters", "[Setup]\r\nPort=abc\r\n", FallbackNumber),
                    ReadNumber("TextAfterDigits", "[Setup]\r\nPort=80x\r\n", FallbackNumber),
                    ReadNumber("BlankInsideDigits", "[Setup]\r\nPort=8 0\r\n", FallbackNumber),
                    ReadNumber("Empty", "[Setup]\r\nPort=\r\n", FallbackNumber),
                    ReadNumber("Missing", "[Setup]\r\n", FallbackNumber),
                    ReadNumber("MissingFile", std::nullopt, FallbackNumber),
                    ReadNumber("Lowest", "[Setup]\r\nPort=-2147483648\r\n", INT32_MIN),
                    ReadNumber("TooLarge", "[Setup]\r\nPort=2147483648\r\n", FallbackNumber)),
    NameOf<SettingsCase>);

INSTANTIATE_TEST_SUITE_P(
    Writes, SettingsFileTest,
    testing::Values(
        Write("CreatesFile", std::nullopt, "5", "[Setup]\r\nPort=5\r\n"),
        Write("FillsEmptyFile", "", "5", "[Setup]\r\nPort=5\r\n"),
        Write("AddsSectionAtEnd", "[Other]\r\nA=1\r\n", "5",
              "[Other]\r\nA=1\r\n[Setup]\r\nPort=5\r\n"),
        Write("EndsLastLineBeforeNewSection", "[Other]\r\nA=1", "5",
              "[Other]\r\nA=1\r\n[Setup]\r\nPort=5\r\n"),
        Write("AddsKeyAtSectionEnd", "[Setup]\r\nA=1\r\n[Other]\r\nB=2\r\n", "5",
              "[Setup]\r\nA=1\r\nPort=5\r\n[Other]\r\nB=2\r\n"),
        Write("AddsKeyToSectionWithoutKeys", "[Setup]\r\n[Other]\r\nB=2\r\n", "5",
              "[Setup]\r\nPort=5\r\n[Other]\r\nB=2\r\n"),
        Write("EndsLastLineBeforeNewKey", "[Setup]\r\nA=1", "5", "[Setup]\r\nA=1\r\nPort=5\r\n"),
        Write("ReplacesValue", "[Setup]\r\nPort=1\r\nB=2\r\n", "5", "[Setup]\r\nPort=5\r\nB=2\r\n"),
        Write("ReplacesQuotedValue", "[Setup]\r\nPort=\"1\"\r\n", "5", "[Setup]\r\nPort=5\r\n"),
        Write("KeepsNamesAsWritten", "[sETUP]\r\nPORT=1\r\n", "5", "[sETUP]\r\nPORT=5\r\n"),
        Write("GivesKeyWithoutEqualsItsValue", "[Setup]\r\nPort\r\nB=2\r\n", "5",
              "[Setup]\r\nPort=5\r\nB=2\r\n"),
        Write("ChangesFirstMatchingSectionOnly", "[Setup]\r\nPort=1\r\n[Setup]\r\nPort=2\r\n", "5",
              "[Setup]\r\nPort=5\r\n[Setup]\r\nPort=2\r\n"),
        Write("ChangesFirstMatchingKeyOnly", "[Setup]\r\nPort=1\r\nPort=2\r\n", "5",
              "[Setup]\r\nPort=5\r\nPort=2\r\n"),
        Write("KeepsOtherLines",
              "; udp\r\n[A]\r\nPort=1\r\n[Setup]\r\n;Port=2\r\nPort=3\r\nBoundIP=1.2.3.4\r\n"
              "[B]\r\nPort=4\r\n",
              "5",
              "; udp\r\n[A]\r\nPort=1\r\n[Setup]\r\n;Port=2\r\nPort=5\r\nBoundIP=1.2.3.4\r\n"
              "[B]\r\nPort=4\r\n"),
        Write("KeepsByteOrderMark", "\xEF\xBB\xBF[Setup]\r\nA=1\r\n", "5",
              "\xEF\xBB\xBF[Setup]\r\nA=1\r\nPort=5\r\n"),
        Write("BlanksBeforeValueDropped", "[Setup]\r\n", " \t5 \t", "[Setup]\r\nPort=5 \t\r\n"),
        Write("StoredValueComparedWithoutBlanks", "[Setup]\nPort= 5 \n", "5",
              "[Setup]\nPort= 5 \n"),
        Write("BlanksAfterValueMakeItAnother", "[Setup]\r\nPort=5\r\n", "5 ",
              "[Setup]\r\nPort=5 \r\n"),
        Write("WritesEmptyValue", "[Setup]\r\nPort=1\r\n", "", "[Setup]\r\nPort=\r\n"),
        Write("SameValueLeavesFileAlone", "[Setup]\nPort=5\n", "5", "[Setup]\nPort=5\n"),
        SettingsCase{.name = "BlanksBeforeNewKeyDropped",
                     .before = "[Setup]\r\n",
                     .operation = Operation::WriteText,
                     .key = " Port\t",
                     .text = "5",
                     .expected = "[Setup]\r\nPort\t=5\r\n"},
        SettingsCase{.name = "WritesNegativeNumber",
                     .before = std::nullopt,
                     .operation = Operation::WriteInteger,
                     .number = -5,
                     .expected = "[Setup]\r\nPort=-5\r\n"},
        SettingsCase{.name = "WritesNumberInDecimal",
                     .before = "[Setup]\r\nPort=0x10\r\n",
                     .operation = Operation::WriteInteger,
                     .number = 9876,
                     .expected = "[Setup]\r\nPort=9876\r\n"}),
    NameOf<SettingsCase>);

// ---------------------------------------------------------------------------
// A value never adds a line or a section: only its first line is written,
// by either writing function.

struct LineBreakCase {
  const char* name;
  std::string value;
  std::string firstLine;
};

void PrintTo(const LineBreakCase& row, std::ostream* out) { *out << row.name; }

class LineBreakTest : public testing::TestWithParam<LineBreakCase> {
 protected:
  TempDir directory_;
  std::string path_ = directory_.File("udp.ini");
};

TEST_P(LineBreakTest, WritesTheFirstLineOnly) {
  const LineBreakCase& c = GetParam();
  SCOPED_TRACE("value " + Escaped(c.value));
  directory_.Write("udp.ini", "[Setup]\r\nPort=1\r\nBoundIP=10.0.0.1\r\n[Other]\r\nPort=2\r\n");

  EXPECT_EQ(WriteSetting(path_, BoundIPKey, c.value), std::nullopt);
  EXPECT_TRUE(WriteIniString(path_, SettingsSection, RemoteHostKey, c.value));
  EXPECT_EQ(Escaped(FileBytes(path_).value_or("(no file)")),
            Escaped("[Setup]\r\nPort=1\r\nBoundIP=" + c.firstLine +
                    "\r\nRemoteHost=" + c.firstLine + "\r\n[Other]\r\nPort=2\r\n"));
  EXPECT_EQ(ReadIniString(path_, SettingsSection, BoundIPKey, Fallback), c.firstLine);
  EXPECT_EQ(ReadIniInteger(path_, "Other", PortKey, FallbackNumber), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LineBreakTest,
    testing::Values(LineBreakCase{"AddressThenSection", "127.0.0.1\n[Other]", "127.0.0.1"},
                    LineBreakCase{"CrLfThenKey", "10.0.0.2\r\nPort=7", "10.0.0.2"},
                    LineBreakCase{"LoneCr", "a\rb", "a"},
                    LineBreakCase{"CrThenSectionAndKey", "x\r[Setup]\rPort=99", "x"},
                    LineBreakCase{"LeadingBreak", "\nlead", ""},
                    LineBreakCase{"TrailingBreak", "10.0.0.3\n", "10.0.0.3"},
                    LineBreakCase{"OnlyBreaks", "\r\n\r\n", ""}),
    NameOf<LineBreakCase>);

// ---------------------------------------------------------------------------
// Refused writes: the error text names the file, and nothing is left behind.

// What a refused write says: off Windows, the system's reason follows the file.
std::string UnableToWrite(const std::string& file, [[maybe_unused]] const std::string& reason) {
#ifdef _WIN32
  return "Unable to write to " + file;
#else
  return "Unable to write to " + file + ": " + reason;
#endif
}

struct RefusalCase {
  const char* name;
  const char* file;                  // the settings path inside the fresh directory
  const char* reason;                // the system's, off Windows
  std::vector<std::string> entries;  // what the directory must hold afterwards
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }

class RefusedWriteTest : public testing::TestWithParam<RefusalCase> {
 protected:
  TempDir directory_;
};

TEST_P(RefusedWriteTest, ReportsThePathAndLeavesNothing) {
  // A directory named udp.ini can be neither read nor replaced.
  std::filesystem::create_directory(directory_.Path() / "udp.ini");
  const std::string path = directory_.File(GetParam().file);

  EXPECT_EQ(WriteSetting(path, PortKey, 5), UnableToWrite(path, GetParam().reason));
  EXPECT_EQ(WriteSetting(path, BoundIPKey, "10.0.0.1"), UnableToWrite(path, GetParam().reason));
  EXPECT_EQ(EntriesOf(directory_.Path()), GetParam().entries);
  EXPECT_TRUE(std::filesystem::is_empty(directory_.Path() / "udp.ini"));
  EXPECT_EQ(ReadIniInteger(path, SettingsSection, PortKey, 7), 7) << "reads the default";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RefusedWriteTest,
    testing::Values(RefusalCase{"PathIsDirectory", "udp.ini", "Is a directory", {"udp.ini"}},
                    RefusalCase{"DirectoryMissing",
                                "missing/udp.ini",
                                "No such file or directory",
                                {"udp.ini"}}),
    NameOf<RefusalCase>);

// ---------------------------------------------------------------------------

struct BesideCase {
  const char* name;
  const char* module;
  const char* expected;
};

class SettingsPathBesideTest : public testing::TestWithParam<BesideCase> {};

TEST_P(SettingsPathBesideTest, ReplacesTheFileName) {
  EXPECT_EQ(SettingsPathBeside(GetParam().module), GetParam().expected)
      << "module: " << GetParam().module;
}

INSTANTIATE_TEST_SUITE_P(
    Modules, SettingsPathBesideTest,
    testing::Values(BesideCase{"WindowsPath", R"(C:\Program Files\App\Plugins\talvex.dll)",
                               R"(C:\Program Files\App\Plugins\udp.ini)"},
                    BesideCase{"PosixPath", "/usr/lib/app/libtalvex.so", "/usr/lib/app/udp.ini"},
                    BesideCase{"MixedSeparatorsLastWins", R"(C:\app/plugins\talvex.dll)",
                               R"(C:\app/plugins\udp.ini)"},
                    BesideCase{"ForwardSlashAfterBackslash", R"(C:\app\plugins/talvex.dll)",
                               R"(C:\app\plugins/udp.ini)"},
                    BesideCase{"Root", "/talvex.so", "/udp.ini"},
                    BesideCase{"NoDirectory", "talvex.dll", "udp.ini"}),
    NameOf<BesideCase>);

// ---------------------------------------------------------------------------
// The text rules alone: layouts the Windows functions would lay out anew on a
// write, which the project's own writer keeps byte for byte.

struct EditCase {
  const char* name;
  std::string before;
  std::string section;
  std::string key;
  std::string value;
  std::string after;
};

void PrintTo(const EditCase& edit, std::ostream* out) { *out << edit.name; }

class IniEditTest : public testing::TestWithParam<EditCase> {};

TEST_P(IniEditTest, ChangesOnlyWhatItMust) {
  const EditCase& c = GetParam();
  SCOPED_TRACE("before: " + Escaped(c.before));
  const std::string after = WithIniValue(c.before, c.section, c.key, c.value);
  EXPECT_EQ(Escaped(after), Escaped(c.after));
  EXPECT_EQ(FindIniValue(after, c.section, c.key), c.value) << "the value written reads back";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IniEditTest,
    testing::Values(EditCase{"LfLinesKeptNewLineCrLf", "[Setup]\nA=1\n", "Setup", "Port", "5",
                             "[Setup]\nA=1\nPort=5\r\n"},
                    EditCase{"CrLinesKept", "[Setup]\rA=1\r", "Setup", "Port", "5",
                             "[Setup]\rA=1\rPort=5\r\n"},
                    EditCase{"BlanksAroundReplacedValueKept", "[Setup]\n  Port \t=  1  \n", "Setup",
                             "Port", "5", "[Setup]\n  Port \t=  5  \n"},
                    EditCase{"EmptyValueFilled", "[Setup]\nPort=  \n", "Setup", "Port", "5",
                             "[Setup]\nPort=5  \n"},
                    EditCase{"KeyWithoutEqualsGetsValueBeforeBlanks", "[Setup]\n  Port  \n",
                             "Setup", "Port", "5", "[Setup]\n  Port=5  \n"},
                    EditCase{"NewKeyBeforeBlankLines", "[Setup]\r\nA=1\r\n\r\n\r\n[B]\r\n", "Setup",
                             "Port", "5", "[Setup]\r\nA=1\r\nPort=5\r\n\r\n\r\n[B]\r\n"},
                    EditCase{"NewKeyAfterTrailingComment", "[Setup]\r\nA=1\r\n; end\r\n\r\n",
                             "Setup", "Port", "5", "[Setup]\r\nA=1\r\n; end\r\nPort=5\r\n\r\n"},
                    EditCase{"NewKeyAfterHeaderOfBlankSection", "[Setup]\r\n\r\n[B]\r\n", "Setup",
                             "Port", "5", "[Setup]\r\nPort=5\r\n\r\n[B]\r\n"},
                    EditCase{"HeaderWithoutBreakEnded", "[Setup]", "Setup", "Port", "5",
                             "[Setup]\r\nPort=5\r\n"},
                    EditCase{"NewSectionAfterBlankLines", "[A]\r\nx=1\r\n\r\n", "Setup", "Port",
                             "5", "[A]\r\nx=1\r\n\r\n[Setup]\r\nPort=5\r\n"},
                    EditCase{"ByteOrderMarkAloneIsEmpty", "\xEF\xBB\xBF", "Setup", "Port", "5",
                             "\xEF\xBB\xBF[Setup]\r\nPort=5\r\n"},
                    EditCase{"NamelessSectionBeforeFirstHeader", "\xEF\xBB\xBF[A]\r\n", "", "Port",
                             "5", "\xEF\xBB\xBFPort=5\r\n[A]\r\n"},
                    EditCase{"NamelessSectionAfterItsLastKey", "x=1\r\n\r\n[A]\r\n", "", "Port",
                             "5", "x=1\r\nPort=5\r\n\r\n[A]\r\n"},
                    EditCase{"ValueAfterNulReplacedWhole", "[Setup]\r\nPort=1\0 2\r\n"s, "Setup",
                             "Port", "5", "[Setup]\r\nPort=5\r\n"},
                    EditCase{"SameValueBeforeNulLeftAlone", "[Setup]\r\nPort=5\0 2\r\n"s, "Setup",
                             "Port", "5", "[Setup]\r\nPort=5\0 2\r\n"s},
                    EditCase{"QuotesSpellAnotherValue", "[Setup]\r\nPort=\"5\"\r\n", "Setup",
                             "Port", "5", "[Setup]\r\nPort=5\r\n"},
                    EditCase{"SectionNameUpToLastBracket", "[a]b] x\r\n", "a]b", "k", "1",
                             "[a]b] x\r\nk=1\r\n"}),
    NameOf<EditCase>);

struct FindCase {
  const char* name;
  std::string text;
  std::string section;
  std::string key;
  std::optional<std::string> expected;
};

void PrintTo(const FindCase& find, std::ostream* out) { *out << find.name; }

class IniFindTest : public testing::TestWithParam<FindCase> {};

TEST_P(IniFindTest, FindsTheValue) {
  const FindCase& c = GetParam();
  EXPECT_EQ(FindIniValue(c.text, c.section, c.key), c.expected) << "text: " << Escaped(c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IniFindTest,
    testing::Values(
        FindCase{"NamelessSectionIsTheLinesBeforeTheFirst", "k=1\r\n[]\r\nk=2\r\n", "", "k", "1"},
        FindCase{"EmptyBracketsAreNeverReached", "[]\r\nk=2\r\n", "", "k", std::nullopt},
        FindCase{"KeyWithoutEqualsHidesLaterOne", "[S]\r\nk\r\nk=1\r\n", "S", "k", std::nullopt},
        FindCase{"NulEndsSectionName", "[S\0x]\r\nk=1\r\n"s, "S", "k", "1"},
        FindCase{"BlankBeforeNulStaysInName", "[S]\r\nk \0x=1\r\n"s, "S", "k", std::nullopt},
        FindCase{"RequestedNameEndsAtNul", "[S]\r\nk=1\r\n", "S", "k\0x"s, "1"},
        FindCase{"EmptyKeyName", "[S]\r\n=1\r\n", "S", "", "1"},
        FindCase{"OnlyAsciiLettersFolded", "[\xC9]\r\nk=1\r\n", "\xE9", "k", std::nullopt},
        FindCase{"LoneBracketIsAKey", "[S]\r\n[\r\nk=1\r\n", "S", "k", "1"},
        FindCase{"CrLfAndLoneLfMixed", "[S]\r\n\nk=1\r\r\n", "S", "k", "1"}),
    NameOf<FindCase>);

TEST(IniDefaultTest, CutsAtNulAndKeepsSpacesFirstCharacter) {
  EXPECT_EQ(IniDefault("ab\0cd"s), "ab");
  EXPECT_EQ(IniDefault(" "), " ");
  EXPECT_EQ(IniDefault(""), "");
}

// ---------------------------------------------------------------------------
// The project's own writer replaces the file: what that must not lose.
#ifndef _WIN32

// While it lives, a file may grow to `bytes` at most; a write past that fails
// instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previousHandler_(signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  decltype(SIG_DFL) previousHandler_;
  rlimit saved_{};
};

class ReplacedFileTest : public testing::Test {
 protected:
  TempDir directory_;
  std::filesystem::path file_ = directory_.Path() / "udp.ini";
};

TEST_F(ReplacedFileTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string before = "[Setup]\r\nPort=1\r\n";
  directory_.Write("udp.ini", before);
  std::optional<std::string> error;
  {
    const FileSizeLimit limit(64);
    error = WriteSetting(file_.string(), RemoteHostKey, std::string(1000, 'h'));
  }
  EXPECT_EQ(error, UnableToWrite(file_.string(), "File too large"));
  EXPECT_EQ(FileBytes(file_), before);
  EXPECT_EQ(EntriesOf(directory_.Path()), std::vector<std::string>{"udp.ini"});
}

TEST_F(ReplacedFileTest, SameValueKeepsTheFileItself) {
  directory_.Write("udp.ini", "[Setup]\r\nPort=5\r\n");
  std::filesystem::create_hard_link(file_, directory_.Path() / "twin.ini");

  ASSERT_EQ(WriteSetting(file_.string(), PortKey, 5), std::nullopt);
  EXPECT_EQ(std::filesystem::hard_link_count(file_), 2u) << "the file was replaced";
}

TEST_F(ReplacedFileTest, KeepsPermissions) {
  directory_.Write("udp.ini", "[Setup]\r\nPort=1\r\n");
  const auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read;
  std::filesystem::permissions(file_, mode);

  ASSERT_EQ(WriteSetting(file_.string(), PortKey, 5), std::nullopt);
  EXPECT_EQ(std::filesystem::status(file_).permissions(), mode);
}

TEST_F(ReplacedFileTest, ChangesTheFileALinkNamesAndKeepsTheLink) {
  directory_.Write("real.ini", "[Setup]\r\nPort=1\r\n");
  std::filesystem::create_symlink(directory_.Path() / "real.ini", file_);

  ASSERT_EQ(WriteSetting(file_.string(), PortKey, 5), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_EQ(FileBytes(directory_.Path() / "real.ini"), "[Setup]\r\nPort=5\r\n");
  EXPECT_EQ(EntriesOf(directory_.Path()), (std::vector<std::string>{"real.ini", "udp.ini"}));
}

// Writes through links whose file is missing: the file appears where the
// last link points, every link stays, and a loop of links is refused.
struct LinkCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> links;  // link, target; both in the directory
  bool absoluteTargets;
  const char* written;  // where the new text lands; nullptr: the write is refused
};

void PrintTo(const LinkCase& linkCase, std::ostream* out) { *out << linkCase.name; }

class MissingLinkTargetTest : public testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(directory_.Path() / "etc");
    for (const auto& [link, target] : GetParam().links) {
      const std::filesystem::path named =
          GetParam().absoluteTargets ? directory_.Path() / target : std::filesystem::path(target);
      std::filesystem::create_symlink(named, directory_.Path() / link);
    }
  }

  TempDir directory_;
};

TEST_P(MissingLinkTargetTest, CreatesTheFileTheLinksNameAndKeepsThem) {
  const std::string path = directory_.File("udp.ini");
  const std::optional<std::string> error = WriteSetting(path, PortKey, 5);

  if (GetParam().written) {
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(Shown(FileBytes(directory_.Path() / GetParam().written)),
              Shown("[Setup]\r\nPort=5\r\n"));
  } else {
    // After the links the kernel follows, back where it started.
    EXPECT_EQ(error, UnableToWrite(path, "Too many levels of symbolic links"));
  }
  for (const auto& [link, target] : GetParam().links) {
    EXPECT_TRUE(std::filesystem::is_symlink(directory_.Path() / link)) << link << " was replaced";
  }
  const std::vector<std::string> inEtc =
      GetParam().written ? std::vector<std::string>{"udp.ini"} : std::vector<std::string>{};
  EXPECT_EQ(EntriesOf(directory_.Path() / "etc"), inEtc) << "no temporary file stays";
}

INSTANTIATE_TEST_SUITE_P(
    Links, MissingLinkTargetTest,
    testing::Values(LinkCase{"AbsoluteLink", {{"udp.ini", "etc/udp.ini"}}, true, "etc/udp.ini"},
                    LinkCase{"RelativeLink", {{"udp.ini", "etc/udp.ini"}}, false, "etc/udp.ini"},
                    LinkCase{"ChainOfLinks",
                             {{"udp.ini", "middle.ini"}, {"middle.ini", "etc/udp.ini"}},
                             false,
                             "etc/udp.ini"},
                    LinkCase{"LoopOfLinks",
                             {{"udp.ini", "other.ini"}, {"other.ini", "udp.ini"}},
                             false,
                             nullptr}),
    NameOf<LinkCase>);

TEST_F(ReplacedFileTest, TakesPathsLongerThanOldBuffers) {
  std::filesystem::path deep = directory_.Path();
  for (int level = 0; level < 12; ++level) deep /= "a-directory-name-of-some-length";
  std::filesystem::create_directories(deep);
  const std::string path = (deep / "udp.ini").string();
  ASSERT_GT(path.size(), 300u);

  ASSERT_EQ(WriteSetting(path, RemoteHostKey, "10.1.2.3"), std::nullopt);
  EXPECT_EQ(ReadIniString(path, SettingsSection, RemoteHostKey, ""), "10.1.2.3");
}

#endif

// MulticastInterface and MulticastTTL: how a group is sent to. A TTL that is
// no number of hops is refused, never read as the default.
struct MulticastCase {
  const char* name;
  std::string lines;           // under [Setup]
  std::string groupInterface;  // read; ignored when refused
  int hops;                    // read; -1: refused
};

class MulticastOptionsTest : public testing::TestWithParam<MulticastCase> {
 protected:
  TempDir directory_;
};

TEST_P(MulticastOptionsTest, ReadsOrRefuses) {
  const MulticastCase& c = GetParam();
  directory_.Write("udp.ini", "[Setup]\n" + c.lines);
  std::string error;
  const std::optional<MulticastOptions> read =
      ReadMulticastOptions(directory_.File("udp.ini"), error);
  if (c.hops < 0) {
    EXPECT_FALSE(read);
    EXPECT_NE(error.find("MulticastTTL: "), std::string::npos) << error;
    EXPECT_NE(error.find("0 to 255"), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->Interface, c.groupInterface);
  EXPECT_EQ(read->Hops, c.hops);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MulticastOptionsTest,
    testing::Values(MulticastCase{"Absent", "", "", 1},
                    MulticastCase{"Empty", "MulticastTTL=\n", "", 1},
                    MulticastCase{"Given", "MulticastInterface= eth0 \nMulticastTTL=32\n", "eth0",
                                  32},
                    MulticastCase{"ThisMachineOnly", "MulticastTTL=0\n", "", 0},
                    MulticastCase{"Highest", "MulticastTTL=255\n", "", 255},
                    MulticastCase{"Hexadecimal", "MulticastTTL=0x10\n", "", 16},
                    MulticastCase{"TooMany", "MulticastTTL=256\n", "", -1},
                    MulticastCase{"Negative", "MulticastTTL=-1\n", "", -1},
                    MulticastCase{"Word", "MulticastTTL=local\n", "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
