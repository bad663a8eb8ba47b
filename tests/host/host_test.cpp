// The host program's options and how it prints an event.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EventFormat.h"
#include "EventText.h"
#include "HostOptions.h"
#include "KestroPlugins.h"

namespace {

struct OptionsCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string parsed;  // "json=1 count=3 library=x help=0", or "error: ..."
};

class HostOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(HostOptionsTest, Parses) {
  std::string error;
  const auto options = ParseHostOptions(GetParam().arguments, error);
  const std::string parsed =
      options
          ? "json=" + std::to_string(options->Json) + " count=" + std::to_string(options->Count) +
                " library=" + options->Library + " help=" + std::to_string(options->Help)
          : "error: " + error;
  EXPECT_EQ(parsed, GetParam().parsed);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, HostOptionsTest,
    testing::Values(
        OptionsCase{"Nothing", {}, "json=0 count=0 library= help=0"},
        OptionsCase{"All",
                    {"--json", "--count", "3", "--library", "x.so"},
                    "json=1 count=3 library=x.so help=0"},
        OptionsCase{"Help", {"-h"}, "json=0 count=0 library= help=1"},
        OptionsCase{
            "CountZero", {"--count", "0"}, "error: --count needs a whole number above 0, not '0'"},
        OptionsCase{"CountNotANumber",
                    {"--count", "3x"},
                    "error: --count needs a whole number above 0, not '3x'"},
        OptionsCase{"CountMissing", {"--count"}, "error: unknown or incomplete option '--count'"},
        OptionsCase{"Unknown", {"--port", "1"}, "error: unknown or incomplete option '--port'"}),
    [](const auto& info) { return std::string(info.param.name); });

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

}  // namespace
