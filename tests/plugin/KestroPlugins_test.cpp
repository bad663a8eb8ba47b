// The 228-byte record the host reads: layout, limits, overlaps, no clearing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "EventRecorder.h"
#include "EventText.h"
#include "KestroPlugins.h"

namespace {

// A record with room for the slot strings that follow it on 64-bit builds.
struct RecordWithStrings {
  TEventMessage record;
  char strings[512];
};
static_assert(offsetof(RecordWithStrings, strings) == sizeof(TEventMessage));

class RecordTest : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(&buffer, 0xAA, sizeof buffer);  // shows what was not written
    target = &buffer;
    filledExt.clear();
  }

  // Parses `text` and fills the record inside the handler, while the slot
  // strings are alive, as the listener does. A 32-bit record's string slot
  // holds the string's address, valid only while the event is handled, so
  // the filled record's slots are read there too, as a host reads them.
  static void Fill(const std::string& text) {
    ProcessMessage(
        text, [](std::string_view type, std::string_view id, std::int32_t, const TExtParams& ext) {
          filled = FillEventMessage(type, id, ext, target->record);
          filledExt = DescribeExt(target->record.Ext);
        });
  }

  const unsigned char* Bytes() const { return reinterpret_cast<const unsigned char*>(&buffer); }
  std::string TextAt(std::size_t offset) const {
    return reinterpret_cast<const char*>(Bytes() + offset);
  }

  RecordWithStrings buffer;
  static inline RecordWithStrings* target = nullptr;
  static inline std::size_t filled = 0;
  static inline std::string filledExt;
};

TEST_F(RecordTest, ExampleEvent) {
  Fill("TEST,EVENT,1,'Testing','Extended','Parameters',2147483647");
  EXPECT_EQ(TextAt(0), "TEST");
  EXPECT_EQ(TextAt(64), "EVENT");
  EXPECT_EQ(std::memcmp(Bytes() + 188, "EXT\0", 4), 0);
  const TExtParams& ext = buffer.record.Ext;
  EXPECT_EQ(ext.Count, 4);
  EXPECT_EQ(ext.Kind[0], 0);
  EXPECT_EQ(ext.Kind[1], 0);
  EXPECT_EQ(ext.Kind[2], 0);
  EXPECT_EQ(ext.Kind[3], 1);
  EXPECT_EQ(ext.Value[3], 2147483647u);
  EXPECT_EQ(filledExt, "s:Testing s:Extended s:Parameters i:2147483647");
}

TEST_F(RecordTest, ReportsRecordAndStringBytes) {
  Fill("T,I,1,'ab','',7");
  // 32-bit builds hand over the record alone; wider ones the strings too.
  EXPECT_EQ(filled, sizeof(TEventMessage) + (sizeof(void*) == 4 ? 0 : 4));
}

TEST_F(RecordTest, NoExtendedFieldsStillCarriesSignatureAndZeroExt) {
  Fill("A,B,5");
  EXPECT_EQ(std::memcmp(Bytes() + 188, "EXT\0", 4), 0);
  const unsigned char zeros[36] = {};
  EXPECT_EQ(std::memcmp(Bytes() + 192, zeros, 36), 0);
}

// The bytes after each terminator have no defined value: not checked.
TEST_F(RecordTest, EachTextEndsAtItsTerminator) {
  Fill("AB,CD");
  EXPECT_EQ(std::memcmp(Bytes(), "AB\0", 3), 0);
  EXPECT_EQ(std::memcmp(Bytes() + 64, "CD\0", 3), 0);
}

struct LimitCase {
  const char* name;
  std::size_t typeLength;
  std::size_t idLength;
  std::size_t typeRead;  // what a reader of offset 0 sees, in characters
  std::string idRead;    // what a reader of offset 64 sees: 'i' runs, then the rest
};

class RecordLimitTest : public RecordTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(RecordLimitTest, LimitsAndOverlaps) {
  const LimitCase& c = GetParam();
  Fill(std::string(c.typeLength, 't') + ',' + std::string(c.idLength, 'i'));
  EXPECT_EQ(TextAt(0).size(), c.typeRead);
  EXPECT_EQ(TextAt(64), c.idRead);
  EXPECT_EQ(std::memcmp(Bytes() + 188, "EXT\0", 4), 0) << "signature survives";
  EXPECT_EQ(buffer.record.Ext.Count, 0) << "Ext survives";
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RecordLimitTest,
    testing::Values(LimitCase{"ShortBoth", 3, 3, 3, "iii"},
                    LimitCase{"Type63HasItsTerminator", 63, 3, 63, "iii"},
                    // The terminator lands on offset 64, where the ID goes next.
                    LimitCase{"Type64ReadsOnIntoId", 64, 3, 67, "iii"},
                    LimitCase{"Type100CutTo64", 100, 3, 67, "iii"},
                    LimitCase{"Id123", 3, 123, 3, std::string(123, 'i')},
                    LimitCase{"Id124MeetsSignature", 3, 124, 3, std::string(124, 'i') + "EXT"},
                    LimitCase{"Id128", 3, 128, 3, std::string(124, 'i') + "EXT"},
                    LimitCase{"Id200KeepsFirst124", 3, 200, 3, std::string(124, 'i') + "EXT"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
