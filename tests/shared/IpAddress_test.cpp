// IPv6 text read strictly and written back canonically; IPv4 held mapped.
#include <gtest/gtest.h>

#include <string>

#include "IpAddress.h"

namespace {

struct TextCase {
  const char* name;
  std::string text;
  const char* canonical;  // nullptr: refused
  const char* zone = "";
};

class IPv6TextTest : public testing::TestWithParam<TextCase> {};

TEST_P(IPv6TextTest, ReadsAndWritesBack) {
  const TextCase& c = GetParam();
  const std::optional<IPv6Text> read = ParseIPv6(c.text);
  if (!c.canonical) {
    EXPECT_FALSE(read) << c.text << " read as " << AddressText(read->Address);
    return;
  }
  ASSERT_TRUE(read) << c.text;
  EXPECT_EQ(AddressText(read->Address), c.canonical) << c.text;
  EXPECT_EQ(read->Zone, c.zone) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IPv6TextTest,
    testing::Values(
        TextCase{"Loopback", "::1", "::1"}, TextCase{"Unspecified", "::", "::"},
        TextCase{"Full", "2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
        TextCase{"UpperCase", "2001:DB8::A", "2001:db8::a"},
        TextCase{"GapAtEnd", "fe80::", "fe80::"},
        TextCase{"FirstOfEqualRunsCompressed", "1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
        TextCase{"LongerRunCompressed", "1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        TextCase{"SingleZeroNotCompressed", "1:2:3:4:5:6:0:8", "1:2:3:4:5:6:0:8"},
        TextCase{"GapForOneGroup", "1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        TextCase{"Zone", "fe80::1%eth0", "fe80::1", "eth0"},
        TextCase{"NumericZone", "fe80::1%2", "fe80::1", "2"},
        TextCase{"Group", "ff02::1:3", "ff02::1:3"},
        TextCase{"DottedTail", "::ffff:192.0.2.1", "192.0.2.1"},
        TextCase{"DottedTailFull", "0:0:0:0:0:ffff:10.1.2.3", "10.1.2.3"},
        TextCase{"CompatibleDottedTail", "::1.2.3.4", "::102:304"}, TextCase{"Empty", "", nullptr},
        TextCase{"IPv4", "127.0.0.1", nullptr}, TextCase{"Name", "localhost", nullptr},
        TextCase{"Brackets", "[::1]", nullptr}, TextCase{"TwoGaps", "1::2::3", nullptr},
        TextCase{"TripleColon", "1:::2", nullptr},
        TextCase{"LeadingColon", ":1:2:3:4:5:6:7", nullptr},
        TextCase{"TrailingColon", "1:2:3:4:5:6:7:8:", nullptr},
        TextCase{"SevenGroups", "1:2:3:4:5:6:7", nullptr},
        TextCase{"NineGroups", "1:2:3:4:5:6:7:8:9", nullptr},
        TextCase{"GapWithEightGroups", "1:2:3:4::5:6:7:8", nullptr},
        TextCase{"FiveDigits", "12345::", nullptr}, TextCase{"NotHex", "g::1", nullptr},
        TextCase{"Blank", ":: 1", nullptr}, TextCase{"LeadingBlank", " ::1", nullptr},
        TextCase{"EmptyZone", "fe80::1%", nullptr}, TextCase{"BlankInZone", "fe80::1%a b", nullptr},
        TextCase{"TwoZones", "fe80::1%a%b", nullptr},
        TextCase{"PrefixLength", "2001:db8::/32", nullptr},
        TextCase{"DottedTailNotLast", "::1.2.3.4:1", nullptr},
        TextCase{"DottedTailBeforeGap", "1.2.3.4::", nullptr},
        TextCase{"DottedOctalPart", "::ffff:010.1.2.3", nullptr},
        TextCase{"DottedPartTooLarge", "::ffff:256.1.2.3", nullptr},
        TextCase{"DottedShort", "::ffff:1.2.3", nullptr},
        TextCase{"DottedTailTooMany", "1:2:3:4:5:6:7:1.2.3.4", nullptr}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(IpAddressTest, IPv4IsHeldMappedAndKnownAsSuch) {
  const IpAddress address = IpAddress::FromIPv4(0xC0000201);
  EXPECT_TRUE(address.IsIPv4());
  EXPECT_EQ(address.IPv4(), 0xC0000201u);
  EXPECT_EQ(AddressText(address), "192.0.2.1");
  EXPECT_EQ(address, ParseIPv6("::ffff:192.0.2.1")->Address);
  EXPECT_FALSE(ParseIPv6("::1")->Address.IsIPv4());
}

TEST(IpAddressTest, GroupsAndEveryAddressAreKnown) {
  EXPECT_TRUE(IpAddress::FromIPv4(0xEF010203).IsMulticast());   // 239.1.2.3
  EXPECT_TRUE(IpAddress::FromIPv4(0xE0000000).IsMulticast());   // 224.0.0.0
  EXPECT_FALSE(IpAddress::FromIPv4(0xDFFFFFFF).IsMulticast());  // 223.255.255.255
  EXPECT_FALSE(IpAddress::FromIPv4(0xF0000000).IsMulticast());  // 240.0.0.0
  EXPECT_TRUE(ParseIPv6("ff02::1")->Address.IsMulticast());
  EXPECT_FALSE(ParseIPv6("fe80::1")->Address.IsMulticast());
  EXPECT_TRUE(ParseIPv6("::")->Address.IsUnspecified());
  EXPECT_FALSE(IpAddress::FromIPv4(0).IsUnspecified());  // 0.0.0.0 is IPv4's own
}

}  // namespace
