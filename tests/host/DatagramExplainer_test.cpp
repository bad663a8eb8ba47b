// --explain: what it says of each text, as a table of texts.
#include <gtest/gtest.h>

#include <string>

#include "DatagramExplainer.h"

namespace {

struct ExplainCase {
  const char* name;
  std::string text;
  bool yieldsEvent;
  std::string said;
};

class ExplainTest : public testing::TestWithParam<ExplainCase> {};

TEST_P(ExplainTest, SaysWhatTheHostWouldReceive) {
  const Explanation explanation = ExplainDatagram(GetParam().text);
  EXPECT_EQ(explanation.Text, GetParam().said);
  EXPECT_EQ(explanation.YieldsEvent, GetParam().yieldsEvent);
}

const std::string kTypeOf64 = std::string(64, 'T');
const std::string kIDOf124 = std::string(124, 'i');

INSTANTIATE_TEST_SUITE_P(
    Texts, ExplainTest,
    testing::Values(
        ExplainCase{"CleanTextNoWarning", "TEST,EVENT,1,'Testing','Extended',2147483647", true,
                    "\"TEST,EVENT,1,'Testing','Extended',2147483647\" gives an event:\n"
                    "  TYPE   \"TEST\"\n  ID     \"EVENT\"\n  PARAM  1\n"
                    "  E0     string \"Testing\"\n  E1     string \"Extended\"\n"
                    "  E2     integer 2147483647\n"},
        ExplainCase{"BlanksAfterCommas", "DOOR, FRONT, 1, 'open'", true,
                    "\"DOOR, FRONT, 1, 'open'\" gives an event:\n"
                    "  TYPE   \"DOOR\"\n  ID     \" FRONT\"\n  PARAM  1\n  E0     integer 0\n"
                    "  warning: the ID \" FRONT\" starts with a blank, which stays part of it\n"
                    "  warning: E0 \" 'open'\" is read as a number, 0, not as a string: its "
                    "quote must follow the comma directly\n"},
        ExplainCase{"BlankBeforeComma", "DOOR ,FRONT ,1", true,
                    "\"DOOR ,FRONT ,1\" gives an event:\n"
                    "  TYPE   \"DOOR \"\n  ID     \"FRONT \"\n  PARAM  1\n"
                    "  warning: the TYPE \"DOOR \" ends with a blank, which stays part of it\n"
                    "  warning: the ID \"FRONT \" ends with a blank, which stays part of it\n"},
        // A control character is no blank, though the plug-in keeps it the same way.
        ExplainCase{"ControlCharacterAroundID",
                    "DOOR,\x01"
                    "FRONT\t,1",
                    true,
                    "\"DOOR,\\x01FRONT\\x09,1\" gives an event:\n"
                    "  TYPE   \"DOOR\"\n  ID     \"\\x01FRONT\\x09\"\n  PARAM  1\n"
                    "  warning: the ID \"\\x01FRONT\\x09\" starts with a control character and "
                    "ends with a blank, which stays part of it\n"},
        ExplainCase{"BlankId", "A,,1", false,
                    "\"A,,1\" gives no event: the ID, after the first comma, is blank\n"},
        ExplainCase{"BlankType", " ,B", false,
                    "\" ,B\" gives no event: the TYPE, before the first comma, is blank\n"},
        ExplainCase{"NoComma", "DOOR", false,
                    "\"DOOR\" gives no event: it has no comma, so no ID\n"},
        ExplainCase{"Blank", " \t", false, "\" \\x09\" gives no event: it is blank\n"},
        ExplainCase{"Over256Bytes", "A,B,'" + std::string(252, 'x') + "'", false,
                    "\"A,B,'" + std::string(252, 'x') +
                        "'\" gives no event: it has 258 bytes, and the plug-in drops a datagram "
                        "of more than 256 bytes whole\n"},
        ExplainCase{"QuoteNotClosed", "T,I,1,'open", true,
                    "\"T,I,1,'open\" gives an event:\n"
                    "  TYPE   \"T\"\n  ID     \"I\"\n  PARAM  1\n  E0     string \"open\"\n"
                    "  warning: E0 'open has no closing quote: the string runs to the end of the "
                    "text\n"},
        ExplainCase{"QuoteInsideString", "T,I,1,'it's'", true,
                    "\"T,I,1,'it's'\" gives an event:\n"
                    "  TYPE   \"T\"\n  ID     \"I\"\n  PARAM  1\n  E0     string \"it\"\n"
                    "  E1     string \"\"\n"
                    "  warning: after E0's closing quote comes \"s\" where a comma belongs; it is "
                    "dropped\n"
                    "  warning: E1 ' has no closing quote: the string runs to the end of the "
                    "text\n"},
        ExplainCase{"ParamOutOfRange", "A,B,2147483648", true,
                    "\"A,B,2147483648\" gives an event:\n"
                    "  TYPE   \"A\"\n  ID     \"B\"\n  PARAM  0\n"
                    "  warning: PARAM \"2147483648\" lies outside the 32-bit range and reads as "
                    "0\n"},
        ExplainCase{"HexOutOfRange", "A,B,1,$100000000", true,
                    "\"A,B,1,$100000000\" gives an event:\n"
                    "  TYPE   \"A\"\n  ID     \"B\"\n  PARAM  1\n  E0     integer 0\n"
                    "  warning: E0 \"$100000000\" lies outside the 32-bit range and reads as 0\n"},
        ExplainCase{"BlankAfterDigits", "A,B,7 ,8", true,
                    "\"A,B,7 ,8\" gives an event:\n"
                    "  TYPE   \"A\"\n  ID     \"B\"\n  PARAM  0\n  E0     integer 8\n"
                    "  warning: PARAM \"7 \" reads as 0: nothing may follow the digits, not even "
                    "a blank\n"},
        ExplainCase{"NotANumber", "A,B,seven,'x'", true,
                    "\"A,B,seven,'x'\" gives an event:\n"
                    "  TYPE   \"A\"\n  ID     \"B\"\n  PARAM  0\n  E0     string \"x\"\n"
                    "  warning: PARAM \"seven\" is no whole number and reads as 0\n"},
        ExplainCase{"EmptyParamIsNoSlip", "T,I,,5", true,
                    "\"T,I,,5\" gives an event:\n"
                    "  TYPE   \"T\"\n  ID     \"I\"\n  PARAM  0\n  E0     integer 5\n"},
        ExplainCase{"EmptyExtendedValue", "T,I,1,5,,6", true,
                    "\"T,I,1,5,,6\" gives an event:\n"
                    "  TYPE   \"T\"\n  ID     \"I\"\n  PARAM  1\n  E0     integer 5\n"
                    "  E1     integer 0\n  E2     integer 6\n"
                    "  warning: E1 is empty and reads as the integer 0\n"},
        ExplainCase{"MoreThanFour", "T,I,1,1,2,3,4,5,'six'", true,
                    "\"T,I,1,1,2,3,4,5,'six'\" gives an event:\n"
                    "  TYPE   \"T\"\n  ID     \"I\"\n  PARAM  1\n  E0     integer 1\n"
                    "  E1     integer 2\n  E2     integer 3\n  E3     integer 4\n"
                    "  warning: \"5,'six'\" after E3 is ignored: a datagram carries at most four "
                    "extended values\n"},
        ExplainCase{"TypeRunsIntoId", kTypeOf64 + ",ID", true,
                    "\"" + kTypeOf64 + ",ID\" gives an event:\n  TYPE   \"" + kTypeOf64 +
                        "ID\"\n  ID     \"ID\"\n  PARAM  0\n"
                        "  warning: the TYPE has 64 characters, more than the 63 the record "
                        "holds: a host reads its first 64 running on into the ID\n"},
        ExplainCase{"IdCut", "T," + kIDOf124 + "j", true,
                    "\"T," + kIDOf124 + "j\" gives an event:\n  TYPE   \"T\"\n  ID     \"" +
                        kIDOf124 +
                        "EXT\"\n  PARAM  0\n"
                        "  warning: the ID has 125 characters, more than the 123 the record "
                        "holds: a host reads its first 124 followed by \"EXT\"\n"},
        ExplainCase{"Utf8AsItIs", "\xC3\x9CN\xC3\x8F,CAF\xC3\x89,1,'\xE2\x82\xAC'", true,
                    "\"\xC3\x9CN\xC3\x8F,CAF\xC3\x89,1,'\xE2\x82\xAC'\" gives an event:\n"
                    "  TYPE   \"\xC3\x9CN\xC3\x8F\"\n  ID     \"CAF\xC3\x89\"\n  PARAM  1\n"
                    "  E0     string \"\xE2\x82\xAC\"\n"},
        ExplainCase{"QuoteAndBackslashEscaped", "A\"B,\\,1", true,
                    "\"A\\x22B,\\x5c,1\" gives an event:\n"
                    "  TYPE   \"A\\x22B\"\n  ID     \"\\x5c\"\n  PARAM  1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
