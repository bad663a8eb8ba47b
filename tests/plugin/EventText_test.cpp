// The datagram text and its parser: what each text delivers to the handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventRecorder.h"
#include "EventText.h"

namespace {

struct ParseCase {
  const char* name;
  std::string text;
  std::string seen;  // "TYPE|ID|param|ext", "" when no event
};

class ProcessMessageTest : public testing::TestWithParam<ParseCase> {
 protected:
  void SetUp() override { events.clear(); }
  static void Record(std::string_view type, std::string_view id, std::int32_t param,
                     const TExtParams& ext) {
    events.push_back(DescribeEvent(type, id, param, ext));
  }
  static inline std::vector<std::string> events;
};

TEST_P(ProcessMessageTest, DeliversExpectedEvent) {
  ProcessMessage(GetParam().text, &Record);
  const std::string seen = events.empty() ? "" : events.front();
  EXPECT_EQ(seen, GetParam().seen) << "text: " << GetParam().text;
  EXPECT_LE(events.size(), 1u) << "one datagram, at most one event";
}

const std::string kExample = "TEST,EVENT,1,'Testing','Extended','Parameters',2147483647";

INSTANTIATE_TEST_SUITE_P(
    Datagrams, ProcessMessageTest,
    testing::Values(
        ParseCase{"Example", kExample,
                  "TEST|EVENT|1|s:Testing s:Extended s:Parameters i:2147483647"},
        ParseCase{"NoComma", "A", ""}, ParseCase{"EmptyText", "", ""},
        ParseCase{"EmptyId", "A,", ""}, ParseCase{"EmptyType", ",B", ""},
        ParseCase{"BlankType", " , B", ""}, ParseCase{"BlankId", "A, ,7", ""},
        ParseCase{"ControlOnlyId", "A,\x01\x02,7", ""}, ParseCase{"TypeAndIdOnly", "A,B", "A|B|0|"},
        ParseCase{"InnerBlanksKept", "A , B ,7", "A | B |7|"},
        ParseCase{"BlankBeforeParamSkipped", "A,B, 7", "A|B|7|"},
        ParseCase{"BlankAfterParamInvalid", "A,B,7 ,8", "A|B|0|i:8"},
        ParseCase{"TrailingBlanksTrimmed", "A,B,7  ", "A|B|7|"},
        ParseCase{"HexDollarParam", "A,B,$1F", "A|B|31|"},
        ParseCase{"HexZeroXParam", "A,B,0x1F", "A|B|31|"},
        ParseCase{"NegativeHexParam", "A,B,-$10", "A|B|-16|"},
        ParseCase{"LeadingZeroIsDecimal", "A,B,010", "A|B|10|"},
        ParseCase{"ParamOutOfRange", "A,B,2147483648", "A|B|0|"},
        ParseCase{"ParamEndsAtNul",
                  std::string("A,B,7\0"
                              "9",
                              7),
                  "A|B|7|"},
        ParseCase{"CommaInsideQuotes", "T,I,1,'a,b'", "T|I|1|s:a,b"},
        ParseCase{"UnclosedQuote", "T,I,1,'abc", "T|I|1|s:abc"},
        ParseCase{"EmptyString", "T,I,1,''", "T|I|1|s:"},
        ParseCase{"TwoIntegers", "T,I,1,5,6", "T|I|1|i:5 i:6"},
        ParseCase{"BlankBeforeSecondString", "T,I,1,'x', 'y'", "T|I|1|s:x s:y"},
        ParseCase{"BlankBeforeFirstExtraMakesInteger", "T,I,1, 'x'", "T|I|1|i:0"},
        ParseCase{"FifthExtraIgnored", "T,I,1,1,2,3,4,5", "T|I|1|i:1 i:2 i:3 i:4"},
        ParseCase{"EmptyParamThenExtra", "T,I,,5", "T|I|0|i:5"},
        ParseCase{"EmptyExtraField", "T,I,1,,", "T|I|1|i:0"},
        ParseCase{"NegativeExtra", "T,I,1,-1", "T|I|1|i:-1"},
        ParseCase{"QuoteEatsNextCharacter", "T,I,1,'a'x,5", "T|I|1|s:a i:0 i:5"},
        ParseCase{"QuoteInsideIntegerField", "T,I,1,5'6", "T|I|1|i:0"},
        ParseCase{"ControlsAroundTrimmed", "\t\x01T,I,2\r\n", "T|I|2|"},
        ParseCase{"TypeKeepsNul", std::string("A\0B,C", 5), std::string("A\0B|C|0|", 8)},
        ParseCase{"HighBytesAreText", "\xE9t\xE9,\xFF,1,'\xA0'", "\xE9t\xE9|\xFF|1|s:\xA0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessMessageWithoutHandler, DropsTheEventQuietly) {
  ProcessMessage("A,B,1", nullptr);  // must not crash
}

// A string slot with a NUL inside is cut there for readers of the slot, and
// the slots after it still read their own strings.
TEST(ProcessMessageStrings, NulInsideAStringEndsItForReaders) {
  static std::string seen;
  ProcessMessage(std::string("T,I,1,'a\0b','c'", 15),
                 [](std::string_view, std::string_view, std::int32_t, const TExtParams& ext) {
                   seen = DescribeExt(ext);
                 });
  EXPECT_EQ(seen, "s:a s:c");
}

}  // namespace
