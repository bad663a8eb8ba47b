// The host program's options and how it prints an event.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "EventFormat.h"
#include "EventPrinter.h"
#include "EventText.h"
#include "HostOptions.h"
#include "KestroPlugins.h"

namespace {

struct OptionsCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string parsed;  // "json=1 count=3 library=x help=0 setup=0 ...", or "error: ..."
};

class HostOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(HostOptionsTest, Parses) {
  std::string error;
  const auto options = ParseHostOptions(GetParam().arguments, error);
  const std::string parsed =
      options
          ? "json=" + std::to_string(options->Json) + " count=" + std::to_string(options->Count) +
                " library=" + options->Library + " help=" + std::to_string(options->Help) +
                " setup=" + std::to_string(options->Setup) +
                " version=" + std::to_string(options->Version) +
                (options->Explain ? " explain=" + options->ExplainText : "") +
                (options->Check ? " check" : "") + (options->Background ? " background" : "")
          : "error: " + error;
  EXPECT_EQ(parsed, GetParam().parsed);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, HostOptionsTest,
    testing::Values(
        OptionsCase{"Nothing", {}, "json=0 count=0 library= help=0 setup=0 version=0"},
        OptionsCase{"All",
                    {"--json", "--count", "3", "--library", "x.so"},
                    "json=1 count=3 library=x.so help=0 setup=0 version=0"},
        OptionsCase{"Help", {"-h"}, "json=0 count=0 library= help=1 setup=0 version=0"},
        OptionsCase{"Setup", {"--setup"}, "json=0 count=0 library= help=0 setup=1 version=0"},
        OptionsCase{"Version", {"--version"}, "json=0 count=0 library= help=0 setup=0 version=1"},
        OptionsCase{"ExplainText",
                    {"--explain", "A, B"},
                    "json=0 count=0 library= help=0 setup=0 version=0 explain=A, B"},
        OptionsCase{"ExplainStandardInput",
                    {"--explain", "-"},
                    "json=0 count=0 library= help=0 setup=0 version=0 explain=-"},
        OptionsCase{
            "ExplainMissing", {"--explain"}, "error: unknown or incomplete option '--explain'"},
        OptionsCase{
            "CountZero", {"--count", "0"}, "error: --count needs a whole number above 0, not '0'"},
        OptionsCase{"CountNotANumber",
                    {"--count", "3x"},
                    "error: --count needs a whole number above 0, not '3x'"},
        OptionsCase{"CountMissing", {"--count"}, "error: unknown or incomplete option '--count'"},
        OptionsCase{"Unknown", {"--port", "1"}, "error: unknown or incomplete option '--port'"},
        OptionsCase{"Check", {"--check"}, "json=0 count=0 library= help=0 setup=0 version=0 check"},
        OptionsCase{"Background",
                    {"--count", "2", "--background"},
                    "json=0 count=2 library= help=0 setup=0 version=0 background"},
        // --explain prints text and starts nothing: an option it would ignore is refused.
        OptionsCase{"ExplainWithJson",
                    {"--explain", "A,B", "--json"},
                    "error: --explain prints what it finds as text and loads no plug-in: it takes "
                    "no --json, --count or --setup"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostCommandTest, OnlySetupOpensTheDialog) {
  for (const char* line : {"setup", "  setup\r", "\tsetup "})
    EXPECT_TRUE(IsSetupCommand(line)) << line;
  for (const char* line : {"", "set up", "setups", "SETUP", "quit"})
    EXPECT_FALSE(IsSetupCommand(line)) << line;
}

// Formats the event of one datagram as the host would print it.
struct Printed {
  std::string line;
  std::string json;
};

Printed Print(const std::string& datagram) {
  static Printed printed;
  ProcessMessage(datagram, [](std::string_view type, std::string_view id, std::int32_t param,
                              const TExtParams& ext) {
    struct {
      TEventMessage record;
      char strings[512];
    } buffer{};
    FillEventMessage(type, id, ext, buffer.record);
    printed = {FormatEventLine(buffer.record, param), FormatEventJson(buffer.record, param)};
  });
  return printed;
}

TEST(EventFormatTest, ReadableLine) {
  EXPECT_EQ(Print("TEST,EVENT,1,'Testing',-5").line, "TEST EVENT param=1 ext=['Testing', -5]");
}

// People send UTF-8: well-formed sequences print as they are in both forms;
// only bytes outside them are escaped, in JSON as the code point of the byte.
struct TextCase {
  const char* name;
  std::string bytes;
  std::string readable;
  std::string json;  // the JSON string, quotes included
};

class TextFormTest : public testing::TestWithParam<TextCase> {};

TEST_P(TextFormTest, PrintsUtf8AsItIsAndEscapesTheRest) {
  const Printed printed = Print(GetParam().bytes + ",ID");
  EXPECT_EQ(printed.line, GetParam().readable + " ID param=0 ext=[]");
  EXPECT_EQ(printed.json.substr(0, printed.json.find(", \"id\"")),
            "{\"param\": 0, \"type\": " + GetParam().json);
  EXPECT_EQ(ReadableText(GetParam().bytes), GetParam().readable);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, TextFormTest,
    testing::Values(
        TextCase{"Ascii", "DOOR", "DOOR", "\"DOOR\""},
        TextCase{"TwoByteSequences", "\xC3\x9CN\xC3\x8F", "\xC3\x9CN\xC3\x8F",
                 "\"\xC3\x9CN\xC3\x8F\""},
        TextCase{"ThreeAndFourBytes", "\xE2\x82\xAC\xF0\x9F\x98\x80",
                 "\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        TextCase{"LatinOneByte", "caf\xE9", "caf\\xe9", "\"caf\\u00e9\""},
        TextCase{"CutSequence", "\xE2\x82Z", "\\xe2\\x82Z", "\"\\u00e2\\u0082Z\""},
        TextCase{"LoneContinuation", "\x80", "\\x80", "\"\\u0080\""},
        TextCase{"Overlong", "\xC0\xAF", "\\xc0\\xaf", "\"\\u00c0\\u00af\""},
        TextCase{"Surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80", "\"\\u00ed\\u00a0\\u0080\""},
        TextCase{"PastU10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
                 "\"\\u00f4\\u0090\\u0080\\u0080\""},
        TextCase{"LastCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        // A C1 control is well-formed: JSON writes its code point escaped.
        TextCase{"C1Control", "A\xC2\x85", "A\\xc2\\x85", "\"A\\u0085\""},
        // Line readers take these for line ends: JSON escapes them.
        TextCase{"LineSeparator", "A\xE2\x80\xA8\xE2\x80\xA9", "A\xE2\x80\xA8\xE2\x80\xA9",
                 "\"A\\u2028\\u2029\""},
        TextCase{"ControlsAndEscapes", "A\x01\x7F\\\"", "A\\x01\\x7f\\x5c\"",
                 "\"A\\u0001\\u007f\\\\\\\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventFormatTest, JsonKeepsEveryByteAsItsCodePoint) {
  const std::string json = Print("\"T\\\x01,\x7F\xE9,-2,'q\"\xFF'").json;
  EXPECT_EQ(json.substr(0, json.find(", \"record\"")),
            "{\"param\": -2, \"type\": \"\\\"T\\\\\\u0001\", \"id\": \"\\u007f\\u00e9\", "
            "\"count\": 1, \"ext\": [{\"kind\": \"string\", \"value\": \"q\\\"\\u00ff\"}]");
}

TEST(EventFormatTest, JsonRecordIsTheWholeRecordInHex) {
  const std::string json = Print("A,B").json;
  const std::string hex = json.substr(json.find("\"record\": \"") + 11);
  EXPECT_EQ(hex.size(), 228u * 2 + 2);  // and the closing quote and brace
  EXPECT_EQ(hex.substr(0, 4), "4100");
  EXPECT_EQ(hex.substr(188 * 2, 8), "45585400");
}

// Every line the printer wrote, read back from its file.
std::string Written(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  return text;
}

TEST(EventPrinterTest, StopsAtTheCountAndSaysWhenItIsReached) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(file);
  HostOptions options;
  options.Count = 2;
  EventPrinter printer(options, file.get());
  TEventMessage record{};
  std::strcpy(record.EventType, "T");
  std::strcpy(record.EventID, "I");
  std::vector<bool> reached;
  for (std::int32_t param = 1; param <= 3; ++param) reached.push_back(printer.Print(record, param));
  EXPECT_EQ(reached, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(Written(file.get()), "T I param=1 ext=[]\nT I param=2 ext=[]\n");
}

TEST(EventPrinterTest, PrintsJsonWhenAsked) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(file);
  HostOptions options;
  options.Json = true;
  EventPrinter printer(options, file.get());
  const TEventMessage record{};
  EXPECT_FALSE(printer.Print(record, 7));  // no --count: never reached
  EXPECT_EQ(Written(file.get()).substr(0, 13), "{\"param\": 7, ");
}

TEST(PluginPathTest, LibraryOptionWins) {
  HostOptions options;
  options.Library = "elsewhere/plugin";
  EXPECT_EQ(PluginPath(options), "elsewhere/plugin");
}

// The tests are built beside the deliverables, as the host program is: the
// default is the plug-in the build made, not merely some file.
TEST(PluginPathTest, DefaultIsThePluginBesideTheProgram) {
  const std::filesystem::path path = PluginPath(HostOptions{});
  EXPECT_EQ(path.filename(), TALVEX_LIBRARY_NAME);
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
#ifndef _WIN32
  // Under Wine the program sees the build's directory as a drive's.
  EXPECT_TRUE(std::filesystem::equivalent(path, TALVEX_LIBRARY)) << path;
#endif
}

}  // namespace
