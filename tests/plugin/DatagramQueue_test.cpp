// DatagramQueue: what the backlog keeps, in which order, how far, and what it
// gives back once taken.
#include "DatagramQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Distinct texts of varied lengths (2 to 206 bytes), each naming its number.
std::string TextOf(int number) {
  std::string text = std::to_string(number) + ",";
  text.append(static_cast<std::size_t>(number % 200), static_cast<char>('a' + number % 26));
  return text;
}

// A distinct sender for each number: 10.x.y.z.
std::uint32_t SourceOf(int number) { return 0x0A000000u + static_cast<std::uint32_t>(number); }

Datagram DatagramOf(std::string_view text, std::uint32_t source = 0x7F000001) {
  return {text, false, IpAddress::FromIPv4(source)};
}

// Adds `count` numbered datagrams in batches of the receiver's size.
void AddNumbered(DatagramQueue& queue, int first, int count) {
  std::vector<std::string> texts;
  std::vector<Datagram> batch;
  for (int number = first; number < first + count;) {
    texts.clear();
    batch.clear();
    while (batch.size() < DatagramReceiver::MaxBatch && number < first + count) {
      texts.push_back(TextOf(number++));
    }
    const int batchFirst = number - static_cast<int>(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      batch.push_back(DatagramOf(texts[i], SourceOf(batchFirst + static_cast<int>(i))));
    }
    queue.Add(batch);
  }
}

// Takes everything, checking each text and source against its number as it comes (a
// text is only valid until the next Take): how many came in order.
int TakeNumbered(DatagramQueue& queue, int first) {
  std::array<Datagram, DatagramReceiver::MaxBatch> out;
  int next = first;
  while (const std::size_t taken = queue.Take(out)) {
    for (std::size_t i = 0; i < taken; ++i) {
      if (out[i].Text != TextOf(next) || out[i].Source != IpAddress::FromIPv4(SourceOf(next)) ||
          out[i].Oversize)
        return next - first;
      ++next;
    }
  }
  return next - first;
}

TEST(DatagramQueueTest, KeepsTextsAndSourcesInOrderAcrossBlocks) {
  DatagramQueue queue;
  // About 13 MiB: many blocks, some records ending near a block's end.
  constexpr int Count = 100'000;
  AddNumbered(queue, 0, Count);
  EXPECT_EQ(queue.Dropped(), 0u);
  EXPECT_GT(queue.Bytes(), 10u * 1024 * 1024);
  EXPECT_EQ(TakeNumbered(queue, 0), Count);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Bytes(), 0u);
}

TEST(DatagramQueueTest, SourcesAndEmptyTextsComeBack) {
  DatagramQueue queue;
  const std::string text = "A,B";
  const std::array<Datagram, 3> batch{{DatagramOf(text, 0x0A000001),
                                       DatagramOf("", 0x0A000002),
                                       {text, false, ParseIPv6("2001:db8::7")->Address}}};
  queue.Add(batch);
  std::array<Datagram, 8> out;
  ASSERT_EQ(queue.Take(out), 3u);
  EXPECT_EQ(AddressText(out[0].Source), "10.0.0.1");
  EXPECT_EQ(out[1].Text, "");
  EXPECT_EQ(AddressText(out[1].Source), "10.0.0.2");
  EXPECT_EQ(out[2].Text, "A,B");
  EXPECT_EQ(AddressText(out[2].Source), "2001:db8::7");
}

TEST(DatagramQueueTest, TextsOfATakeStayValidUntilTheNext) {
  DatagramQueue queue;
  AddNumbered(queue, 0, 20'000);  // past one block
  std::array<Datagram, 64> out;
  std::vector<Datagram> held;
  // Taking up to the block's end and beyond: what was handed out last must
  // still read whole while more is added behind it.
  std::size_t taken = 0;
  int number = 0;
  while ((taken = queue.Take(out)) == out.size()) number += static_cast<int>(taken);
  held.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(taken));
  AddNumbered(queue, 20'000, 20'000);
  for (const Datagram& datagram : held) EXPECT_EQ(datagram.Text, TextOf(number++));
  EXPECT_EQ(TakeNumbered(queue, 20'000), 20'000);
}

TEST(DatagramQueueTest, PastTheLimitDropsAndCountsExactly) {
  // Room for a known number of records of one length.
  const std::string text(100, 'x');
  DatagramQueue sizing;
  const std::array<Datagram, 1> one{DatagramOf(text)};
  sizing.Add(one);
  const std::size_t record = sizing.Bytes();
  constexpr std::size_t Fits = 1000;
  DatagramQueue queue(record * Fits);
  const std::vector<Datagram> burst(Fits + 37, DatagramOf(text));
  queue.Add(burst);
  EXPECT_EQ(queue.Dropped(), 37u);
  EXPECT_EQ(queue.Bytes(), record * Fits);
  EXPECT_EQ(queue.PeakBytes(), record * Fits);

  // Taken, the room is there again; the peak stays.
  std::array<Datagram, 64> out;
  while (queue.Take(out) > 0) {
  }
  queue.Add(std::span(burst).first(10));
  EXPECT_EQ(queue.Dropped(), 37u);
  EXPECT_EQ(queue.Bytes(), record * 10);
  EXPECT_EQ(queue.PeakBytes(), record * Fits);
}

TEST(DatagramQueueTest, OversizeDatagramsAreNeitherKeptNorCounted) {
  DatagramQueue queue;
  const std::string text = "A,B";
  const std::array<Datagram, 3> batch{
      {DatagramOf(text), Datagram{text, true, 0}, DatagramOf("C,D")}};
  queue.Add(batch);
  EXPECT_EQ(queue.Dropped(), 0u);
  std::array<Datagram, 8> out;
  ASSERT_EQ(queue.Take(out), 2u);
  EXPECT_EQ(out[0].Text, "A,B");
  EXPECT_EQ(out[1].Text, "C,D");
}

}  // namespace
