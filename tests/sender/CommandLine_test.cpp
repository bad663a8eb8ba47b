// How Mirvo splits its command line: a table of lines and their arguments.
#include <gtest/gtest.h>

#include "CommandLine.h"

namespace {

using Arguments = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string line;
  Arguments arguments;
};

class CommandLineTest : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineTest, Splits) {
  EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().arguments) << "line: " << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    testing::Values(SplitCase{"Empty", "", {}},
                    SplitCase{"ProgramOnly", "Mirvo.exe", {"Mirvo.exe"}},
                    SplitCase{"BlanksAroundProgram", "  Mirvo.exe  ", {"Mirvo.exe"}},
                    SplitCase{"Event", "Mirvo.exe TEST,EVENT,1", {"Mirvo.exe", "TEST,EVENT,1"}},
                    SplitCase{"QuotedProgramAndEvent",
                              R"("C:\Program Files\Mirvo.exe" "TEST,EVENT,1,'a b'")",
                              {R"(C:\Program Files\Mirvo.exe)", "TEST,EVENT,1,'a b'"}},
                    SplitCase{"EveryControlCharacterSeparates",
                              "p\ta\x01"
                              "b\r\nc\x1f"
                              "d",
                              {"p", "a", "b", "c", "d"}},
                    SplitCase{"QuoteInsideAnArgument", R"(p a"b c"d)", {"p", "ab cd"}},
                    SplitCase{"AdjoiningQuotedRuns", R"(p "a""b")", {"p", "ab"}},
                    SplitCase{"UnclosedQuoteRunsToTheEnd", R"(p "open text)", {"p", "open text"}},
                    SplitCase{
                        "BackslashEscapesNothing", R"(p a\"b c"\ d)", {"p", R"(a\b c\)", "d"}},
                    SplitCase{"QuotePairOpeningAnArgumentIsSkipped", R"(p ""x)", {"p", "x"}},
                    SplitCase{"LoneQuotePairIsSkipped", R"(p "" x)", {"p", "x"}},
                    SplitCase{"TrailingQuotePairsGiveNothing", R"(p "" """")", {"p"}},
                    SplitCase{"ThreeQuotesOpenARun", R"(p """a b")", {"p", "a b"}},
                    SplitCase{"TextEndsAtNul", std::string("p a\0b c", 7), {"p", "a"}},
                    SplitCase{"NulInsideQuotesEndsToo", std::string("p \"a\0b\" c", 9), {"p", "a"}},
                    SplitCase{"HighBytesBelongToArguments", "p \xe9t\xe9", {"p", "\xe9t\xe9"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
