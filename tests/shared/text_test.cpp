// The integer conversion every datagram and setting goes through.
#include <gtest/gtest.h>

#include <string>

#include "text.h"

namespace {

struct IntegerCase {
  const char* name;
  std::string text;
  std::int32_t expected;  // with the default -99
};

class IntegerOfTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerOfTest, Converts) {
  EXPECT_EQ(IntegerOf(GetParam().text, -99), GetParam().expected) << "text: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IntegerOfTest,
    testing::Values(
        IntegerCase{"Plain", "7", 7}, IntegerCase{"LeadingZeros", "010", 10},
        IntegerCase{"Negative", "-12", -12}, IntegerCase{"Plus", "+12", 12},
        IntegerCase{"LeadingBlanksSkipped", "   80", 80},
        IntegerCase{"LeadingTabIsNotABlank", "\t80", -99}, IntegerCase{"TrailingBlank", "7 ", -99},
        IntegerCase{"BlankAfterSign", "- 7", -99}, IntegerCase{"Empty", "", -99},
        IntegerCase{"OnlySign", "-", -99}, IntegerCase{"Max", "2147483647", 2147483647},
        IntegerCase{"Min", "-2147483648", INT32_MIN}, IntegerCase{"AboveMax", "2147483648", -99},
        IntegerCase{"BelowMin", "-2147483649", -99},
        IntegerCase{"HugeDecimal", "99999999999999999999999", -99},
        IntegerCase{"Dollar", "$1F", 31}, IntegerCase{"ZeroX", "0x1F", 31},
        IntegerCase{"ZeroBigX", "0X1f", 31}, IntegerCase{"BareX", "x1F", 31},
        IntegerCase{"NegativeHex", "-$10", -16},
        IntegerCase{"NegativeHexMin", "-$80000000", INT32_MIN},
        IntegerCase{"BareXWithoutDigits", "x", -99},
        IntegerCase{"NineHexDigitsWithLeadingZero", "$0FFFFFFFF", -1},
        IntegerCase{"NineHexDigitsTooWide", "$FFFFFFFFF", -99},
        IntegerCase{"ManyHexLeadingZeros", "0x0000000000000010", 16},
        IntegerCase{"HexAllOnesIsMinusOne", "$FFFFFFFF", -1},
        IntegerCase{"HexTooWide", "$100000000", -99}, IntegerCase{"HexWithoutDigits", "$", -99},
        IntegerCase{"ZeroXWithoutDigits", "0x", -99}, IntegerCase{"HexBadDigit", "$1G", -99},
        IntegerCase{"EndsAtNul",
                    std::string("7\0"
                                "9",
                                3),
                    7},
        IntegerCase{"NulFirst",
                    std::string("\0"
                                "9",
                                2),
                    -99},
        IntegerCase{"Letters", "abc", -99}, IntegerCase{"Zero", "0", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimTest, RemovesControlsAndBlanksAtBothEndsOnly) {
  EXPECT_EQ(Trim(std::string_view("\r\n\t a b \0\x1f", 9)), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim("\xA0x\xA0"), "\xA0x\xA0");  // bytes above 127 are text
}

}  // namespace
