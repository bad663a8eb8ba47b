// The AllowedSenders list: which addresses a list lets through, the entries
// it refuses with their texts, and the key as read from udp.ini.
#include "AllowedSenders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"
#include "settings.h"

namespace {

constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

std::string Dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string(address >> 16 & 255) + '.' +
         std::to_string(address >> 8 & 255) + '.' + std::to_string(address & 255);
}

// The addresses of `probes` that `allowed` lets through, dotted, so that a
// failure shows which ones it got wrong.
std::vector<std::string> Heard(const AllowedSenders& allowed,
                               const std::vector<std::uint32_t>& probes) {
  std::vector<std::string> heard;
  for (const std::uint32_t address : probes) {
    if (allowed.Allows(address)) heard.push_back(Dotted(address));
  }
  return heard;
}

std::vector<std::string> AllDotted(const std::vector<std::uint32_t>& addresses) {
  std::vector<std::string> dotted;
  for (const std::uint32_t address : addresses) dotted.push_back(Dotted(address));
  return dotted;
}

// ---------------------------------------------------------------------------
// Lists that read: each row's addresses split into those heard and those not.

struct ListCase {
  const char* name;
  std::string list;
  bool everyone;  // Everyone(): the list is empty
  std::vector<std::uint32_t> heard;
  std::vector<std::uint32_t> refused;
};

void PrintTo(const ListCase& row, std::ostream* out) { *out << row.name; }

class AllowedListTest : public testing::TestWithParam<ListCase> {};

TEST_P(AllowedListTest, HearsExactlyTheListedSenders) {
  const ListCase& c = GetParam();
  std::string error = "untouched";
  const std::optional<AllowedSenders> allowed = AllowedSenders::Parse(c.list, error);
  ASSERT_TRUE(allowed) << "refused \"" << c.list << "\": " << error;
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(allowed->Everyone(), c.everyone);
  EXPECT_EQ(Heard(*allowed, c.heard), AllDotted(c.heard)) << "list \"" << c.list << "\"";
  EXPECT_EQ(Heard(*allowed, c.refused), std::vector<std::string>{}) << "list \"" << c.list << "\"";
}

// Entries that fill a list to exactly `length` characters, blanks at its end.
std::string ListOfLength(std::size_t length) {
  std::string list = "10.0.0.1";
  while (list.size() + 9 <= length) list += ",10.0.0.1";
  list.resize(length, ' ');
  return list;
}

const std::vector<std::uint32_t> Anywhere = {Ip(0, 0, 0, 0), Ip(127, 0, 0, 1), Ip(10, 1, 2, 3),
                                             Ip(255, 255, 255, 255)};

INSTANTIATE_TEST_SUITE_P(
    Lists, AllowedListTest,
    testing::Values(
        ListCase{"Empty", "", true, Anywhere, {}},
        ListCase{"OnlyBlanks", " \t  ", true, Anywhere, {}},
        ListCase{"SingleAddress",
                 "127.0.0.1",
                 false,
                 {Ip(127, 0, 0, 1)},
                 {Ip(127, 0, 0, 2), Ip(127, 0, 0, 0), Ip(1, 0, 0, 127), Ip(0, 0, 0, 0)}},
        ListCase{"Network",
                 "192.168.1.0/24",
                 false,
                 {Ip(192, 168, 1, 0), Ip(192, 168, 1, 77), Ip(192, 168, 1, 255)},
                 {Ip(192, 168, 0, 255), Ip(192, 168, 2, 0), Ip(193, 168, 1, 1)}},
        ListCase{"WholeSpace", "0.0.0.0/0", false, Anywhere, {}},
        ListCase{"HostAsNetwork",
                 "10.0.0.7/32",
                 false,
                 {Ip(10, 0, 0, 7)},
                 {Ip(10, 0, 0, 6), Ip(10, 0, 0, 8)}},
        ListCase{"HalfTheSpace",
                 "128.0.0.0/1",
                 false,
                 {Ip(128, 0, 0, 0), Ip(255, 255, 255, 255)},
                 {Ip(127, 255, 255, 255), Ip(0, 0, 0, 0)}},
        ListCase{"PairOfAddresses",
                 "10.0.0.6/31",
                 false,
                 {Ip(10, 0, 0, 6), Ip(10, 0, 0, 7)},
                 {Ip(10, 0, 0, 5), Ip(10, 0, 0, 8)}},
        ListCase{"HostBitsCleared",
                 "192.168.1.5/24",
                 false,
                 {Ip(192, 168, 1, 5), Ip(192, 168, 1, 200)},
                 {Ip(192, 168, 2, 5)}},
        ListCase{"ListWithBlanks",
                 " 127.0.0.1 ,\t192.168.1.0/24 , 10.0.0.1\t",
                 false,
                 {Ip(127, 0, 0, 1), Ip(192, 168, 1, 9), Ip(10, 0, 0, 1)},
                 {Ip(127, 0, 0, 2), Ip(192, 168, 2, 9), Ip(10, 0, 0, 2)}},
        ListCase{"HighestOctets",
                 "255.255.255.255",
                 false,
                 {Ip(255, 255, 255, 255)},
                 {Ip(255, 255, 255, 254)}},
        ListCase{"LongestList", ListOfLength(2046), false, {Ip(10, 0, 0, 1)}, {Ip(10, 0, 0, 2)}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// IPv6 entries, and IPv4 entries meeting senders seen on a dual-stack socket
// (::ffff:a.b.c.d). Senders as text: IPv6 text, or dotted IPv4.

IpAddress Sender(const std::string& text) {
  if (text.find(':') != std::string::npos) return ParseIPv6(text)->Address;
  std::uint32_t address = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.', at);
    address = address << 8 | static_cast<std::uint32_t>(std::stoul(text.substr(at, dot - at)));
    at = dot + 1;
  }
  return IpAddress::FromIPv4(address);
}

struct FamilyCase {
  const char* name;
  std::string list;
  std::vector<std::string> heard;
  std::vector<std::string> refused;
};

void PrintTo(const FamilyCase& row, std::ostream* out) { *out << row.name; }

class AllowedFamiliesTest : public testing::TestWithParam<FamilyCase> {};

TEST_P(AllowedFamiliesTest, HearsExactlyTheListedSenders) {
  const FamilyCase& c = GetParam();
  std::string error;
  const std::optional<AllowedSenders> allowed = AllowedSenders::Parse(c.list, error);
  ASSERT_TRUE(allowed) << "refused \"" << c.list << "\": " << error;
  std::vector<std::string> heard;
  std::vector<std::string> refused;
  for (const std::string& s : c.heard) (allowed->Allows(Sender(s)) ? heard : refused).push_back(s);
  for (const std::string& s : c.refused)
    (allowed->Allows(Sender(s)) ? heard : refused).push_back(s);
  EXPECT_EQ(heard, c.heard) << "list \"" << c.list << "\"";
  EXPECT_EQ(refused, c.refused) << "list \"" << c.list << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AllowedFamiliesTest,
    testing::Values(
        FamilyCase{"IPv6Loopback", "::1", {"::1"}, {"::2", "::", "127.0.0.1", "::ffff:127.0.0.1"}},
        FamilyCase{"IPv6Prefix",
                   "2001:db8::/32",
                   {"2001:db8::1", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
                   {"2001:db9::1", "2001:db7:ffff::1", "::1", "10.0.0.1"}},
        FamilyCase{"PrefixInsideAGroup",
                   "2001:db8:ff00::/40",
                   {"2001:db8:ff00::1", "2001:db8:ffff::1"},
                   {"2001:db8:fe00::1", "2001:db8:0::1"}},
        FamilyCase{"IPv6HostBitsCleared", "2001:db8::1/64", {"2001:db8::abcd"}, {"2001:db9::1"}},
        FamilyCase{"IPv4EntryHearsItsMappedForm",
                   "192.168.1.0/24",
                   {"192.168.1.7", "::ffff:192.168.1.7"},
                   {"::ffff:192.168.2.7", "::192.168.1.7", "64:ff9b::192.168.1.7"}},
        FamilyCase{"MappedEntryHearsIPv4",
                   "::ffff:10.0.0.0/104",
                   {"10.1.2.3", "::ffff:10.9.9.9"},
                   {"11.0.0.1", "::a00:1"}},
        FamilyCase{"BothFamilies",
                   "127.0.0.1, ::1, fd00::/8",
                   {"127.0.0.1", "::ffff:127.0.0.1", "::1", "fd12::1"},
                   {"127.0.0.2", "::2", "fe80::1"}},
        FamilyCase{"WholeIPv4SpaceOnly", "0.0.0.0/0", {"1.2.3.4", "::ffff:1.2.3.4"}, {"::1"}},
        FamilyCase{"WholeIPv6Space", "::/0", {"::1", "2001:db8::1", "10.0.0.1"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AllowedSendersTest, MadeEmptyHearsEveryone) {
  const AllowedSenders everyone;
  EXPECT_TRUE(everyone.Everyone());
  EXPECT_EQ(Heard(everyone, Anywhere), AllDotted(Anywhere));
}

// ---------------------------------------------------------------------------
// Lists that do not read: refused whole, the first entry at fault named.

struct MalformedCase {
  const char* name;
  std::string list;
  std::string error;
};

void PrintTo(const MalformedCase& row, std::ostream* out) { *out << row.name; }

MalformedCase Refused(const char* name, std::string list, const std::string& entry) {
  return {name, std::move(list),
          "AllowedSenders: \"" + entry + "\" is not an IPv4 address or network"};
}

MalformedCase RefusedIPv6(const char* name, const std::string& entry) {
  return {name, "127.0.0.1, " + entry,
          "AllowedSenders: \"" + entry + "\" is not an IPv6 address or network"};
}

class MalformedListTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedListTest, IsRefusedWithItsText) {
  std::string error;
  EXPECT_FALSE(AllowedSenders::Parse(GetParam().list, error).has_value());
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, MalformedListTest,
    testing::Values(
        Refused("PrefixTooLong", "192.168.1.0/33", "192.168.1.0/33"),
        Refused("HostName", "host.example", "host.example"),
        Refused("StrayWord", "127.0.0.1, word", "word"),
        Refused("EmptyEntryBetweenCommas", "127.0.0.1,,10.0.0.1", ""),
        Refused("BlankEntryBetweenCommas", "127.0.0.1, ,10.0.0.1", ""),
        Refused("TrailingComma", "127.0.0.1,", ""), Refused("LeadingComma", ",127.0.0.1", ""),
        Refused("FirstBadEntryNamed", " 127.0.0.1 ,  bad one  , worse", "bad one"),
        Refused("ThreeParts", "10.0.1", "10.0.1"), Refused("ShortForm", "127.1", "127.1"),
        Refused("OneNumber", "2130706433", "2130706433"),
        Refused("FiveParts", "1.2.3.4.5", "1.2.3.4.5"),
        Refused("TrailingDot", "1.2.3.4.", "1.2.3.4."), Refused("EmptyPart", "1..3.4", "1..3.4"),
        Refused("OctetTooLarge", "256.0.0.1", "256.0.0.1"),
        Refused("LeadingZeroMayBeOctal", "010.0.0.1", "010.0.0.1"),
        Refused("Hexadecimal", "0x7f.0.0.1", "0x7f.0.0.1"),
        Refused("FourDigits", "1.2.3.0004", "1.2.3.0004"), Refused("Sign", "+1.2.3.4", "+1.2.3.4"),
        Refused("EmptyPrefix", "10.0.0.0/", "10.0.0.0/"),
        Refused("PrefixWithLeadingZero", "10.0.0.0/08", "10.0.0.0/08"),
        Refused("NegativePrefix", "10.0.0.0/-1", "10.0.0.0/-1"),
        Refused("TwoPrefixes", "10.0.0.0/8/8", "10.0.0.0/8/8"),
        Refused("NetmaskForm", "10.0.0.0/255.0.0.0", "10.0.0.0/255.0.0.0"),
        Refused("BlankInsideEntry", "10.0.0.0 /8", "10.0.0.0 /8"),
        Refused("SemicolonsAreNoCommas", "127.0.0.1; 10.0.0.1", "127.0.0.1; 10.0.0.1"),
        Refused("Wildcard", "*", "*"), RefusedIPv6("IPv6PrefixTooLong", "2001:db8::/129"),
        RefusedIPv6("IPv6PrefixWithLeadingZero", "2001:db8::/032"),
        RefusedIPv6("IPv6EmptyPrefix", "::1/"),
        RefusedIPv6("ZoneNamesALinkNotASender", "fe80::1%eth0"), RefusedIPv6("Brackets", "[::1]"),
        RefusedIPv6("TripleColon", ":::1"), RefusedIPv6("TwoGaps", "1::2::3"),
        MalformedCase{"ListThatMayHaveBeenCut", ListOfLength(2047),
                      "AllowedSenders: the list is longer than 2046 characters"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The key in udp.ini, read as the other keys are.

struct FileCase {
  const char* name;
  std::optional<std::string> file;  // udp.ini's text; none: there is no file
  bool everyone;                    // read, Everyone() gives this
  std::string error;                // not read: the error text, "@" for udp.ini's path
};

void PrintTo(const FileCase& row, std::ostream* out) { *out << row.name; }

class AllowedSendersFileTest : public testing::TestWithParam<FileCase> {
 protected:
  TempDir directory_;
  std::string path_ = directory_.File("udp.ini");
};

TEST_P(AllowedSendersFileTest, ReadsTheKey) {
  const FileCase& c = GetParam();
  if (c.file) directory_.Write("udp.ini", *c.file);
  std::string error;
  const std::optional<AllowedSenders> allowed = ReadAllowedSenders(path_, error);
  std::string expected = c.error;
  if (const std::size_t at = expected.find('@'); at != std::string::npos) {
    expected.replace(at, 1, path_);
  }
  EXPECT_EQ(error, expected);
  if (!c.error.empty()) {
    EXPECT_FALSE(allowed.has_value());
    return;
  }
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->Everyone(), c.everyone);
  if (!c.everyone) {
    EXPECT_TRUE(allowed->Allows(Ip(10, 0, 0, 1)));
    EXPECT_FALSE(allowed->Allows(Ip(10, 0, 0, 2)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, AllowedSendersFileTest,
    testing::Values(
        FileCase{"NoFile", std::nullopt, true, ""},
        FileCase{"KeyAbsent", "[Setup]\r\nPort=9876\r\n", true, ""},
        FileCase{"EmptyValue", "[Setup]\r\nAllowedSenders=\r\n", true, ""},
        FileCase{"Listed", "[Setup]\r\nAllowedSenders=10.0.0.1\r\n", false, ""},
        FileCase{"NameInAnyCase", "[setup]\r\nALLOWEDSENDERS = 10.0.0.1\r\n", false, ""},
        FileCase{"QuotesRemoved", "[Setup]\r\nAllowedSenders=\" 10.0.0.1 \"\r\n", false, ""},
        FileCase{"Malformed", "[Setup]\r\nAllowedSenders=10.0.0.1, 192.168.1.0/33\r\n", false,
                 "AllowedSenders: \"192.168.1.0/33\" is not an IPv4 address or network"},
        // A read gives 2047 characters, which end "10.0.0.1": not the host listed.
        FileCase{"LongerThanAReadGives",
                 "[Setup]\r\nAllowedSenders=10.0.0.5" + std::string(2030, ' ') + ",10.0.0.12\r\n",
                 false, "AllowedSenders: the list is longer than 2046 characters"},
        FileCase{"OtherKeysMisspelt", "[Setup]\r\nPrto=1\r\nAllowedSenders=10.0.0.1\r\n", false,
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// A key the user meant as the list, which the reads would not take for it:
// with BoundIP=0.0.0.0 it would let everyone in. Nobody is heard instead.
// (Windows reads through its own profile functions and keeps their way.)
INSTANTIATE_TEST_SUITE_P(
    MeantAsTheList, AllowedSendersFileTest,
    testing::Values(
        FileCase{"OneLetterShort", "[Setup]\r\nBoundIP=0.0.0.0\r\nAllowedSender=10.0.0.0/8\r\n",
                 false,
                 "@ line 3: unknown key \"AllowedSender\" in [Setup]; nobody is heard until it "
                 "is fixed (the list's key is AllowedSenders, under [Setup])"},
        FileCase{"TwoLettersSwappedAndCase", "[Setup]\r\nalowedsendres=10.0.0.1\r\n", false,
                 "@ line 2: unknown key \"alowedsendres\" in [Setup]; nobody is heard until it "
                 "is fixed (the list's key is AllowedSenders, under [Setup])"},
        FileCase{"OutsideAnySection", "AllowedSenders=10.0.0.1\r\n[Setup]\r\nPort=1\r\n", false,
                 "@ line 1: \"AllowedSenders\" is outside any section; nobody is heard until it "
                 "is fixed (the list's key is AllowedSenders, under [Setup])"},
        FileCase{"InAnotherSection", "[Other]\r\nAllowedSenders=10.0.0.1\r\n", false,
                 "@ line 2: \"AllowedSenders\" is outside [Setup]; nobody is heard until it is "
                 "fixed (the list's key is AllowedSenders, under [Setup])"},
        FileCase{"SetTwice", "[Setup]\r\nAllowedSenders=10.0.0.1\r\nAllowedSenders=10.0.0.2\r\n",
                 false,
                 "@ line 3: \"AllowedSenders\" is set twice in [Setup]; nobody is heard until it "
                 "is fixed (the list's key is AllowedSenders, under [Setup])"},
        // Further off, it is some other key: a warning, no more.
        FileCase{"FarOff", "[Setup]\r\nAllowedHosts=10.0.0.9\r\nAllowedSenders=10.0.0.1\r\n", false,
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that is there but cannot be read whole is no empty file: nobody is
// heard, rather than everyone on the default address.
TEST(UnreadableSettingsTest, NobodyIsHeard) {
  const TempDir directory;
  const std::string path = directory.File("udp.ini");
  std::ofstream(path, std::ios::binary) << "[Setup]\r\nAllowedSenders=127.0.0.1\r\n"
                                        << std::string(1024 * 1024, ';');
  std::string error;
  EXPECT_FALSE(ReadAllowedSenders(path, error).has_value());
  EXPECT_EQ(error, path +
                       " cannot be read (File too large): nobody is heard until it can; make it a "
                       "regular file this user may read, or remove it for the defaults");
}
#endif

}  // namespace
