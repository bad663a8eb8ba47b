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
  std::string parsed;  // "json=1 count=3 library=x help=0 setup=0", or "error: ..."
};

class HostOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(HostOptionsTest, Parses) {
  std::string error;
  const auto options = ParseHostOptions(GetParam().arguments, error);
  const std::string parsed =
      options
          ? "json=" + std::to_string(options->Json) + " count=" + std::to_string(options->Count) +
                " library=" + options->Library + " help=" + std::to_string(options->Help) +
                " setup=" + std::to_string(options->Setup)
          : "error: " + error;
  EXPECT_EQ(parsed, GetParam().parsed);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, HostOptionsTest,
    testing::Values(
        OptionsCase{"Nothing", {}, "json=0 count=0 library= help=0 setup=0"},
        OptionsCase{"All",
                    {"--json", "--count", "3", "--library", "x.so"},
                    "json=1 count=3 library=x.so help=0 setup=0"},
        OptionsCase{"Help", {"-h"}, "json=0 count=0 library= help=1 setup=0"},
        OptionsCase{"Setup", {"--setup"}, "json=0 count=0 library= help=0 setup=1"},
        OptionsCase{
            "CountZero", {"--count", "0"}, "error: --count needs a whole number above 0, not '0'"},
        OptionsCase{"CountNotANumber",
                    {"--count", "3x"},
                    "error: --count needs a whole number above 0, not '3x'"},
        OptionsCase{"CountMissing", {"--count"}, "error: unknown or incomplete option '--count'"},
        OptionsCase{"Unknown", {"--port", "1"}, "error: unknown or incomplete option '--port'"}),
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

// The tests are built beside the deliverables, as the host program is.
TEST(PluginPathTest, DefaultIsThePluginBesideTheProgram) {
  const std::string path = PluginPath(HostOptions{});
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
}

}  // namespace
