// DatagramQueue.h - datagrams that came while the host was busy, kept in
// arrival order until the listener is free to deliver them.
//
// Bounded: at most Limit bytes, each datagram counted by its own length (plus
// a few bytes of its record), so that small ones take little room. Records
// lie one after another in large blocks, so keeping one costs a copy and no
// allocation of its own. Not locked: one thread adds while the other is
// delivering, and the listener's read lock keeps them from adding and taking
// at once; the counters may be read from anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "udp.h"

class DatagramQueue {
 public:
  /// The most bytes kept at once, unless told otherwise.
  static constexpr std::size_t Limit = 64 * 1024 * 1024;

  explicit DatagramQueue(std::size_t limit = Limit) : limit_(limit) {}
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;

  /// Keeps the datagrams of `batch` after those kept before, as far as the
  /// limit (or memory) allows; the rest are dropped and counted. Oversize
  /// ones are dropped as the listener drops them, and not counted.
  void Add(std::span<const Datagram> batch);

  /// Takes up to out.size() of the oldest datagrams: their count. Their
  /// texts stay valid until the next Take.
  std::size_t Take(std::span<Datagram> out);

  bool Empty() const { return count_ == 0; }

  /// Bytes kept now, the most kept at once so far, and the datagrams dropped
  /// so far because the limit was reached.
  std::size_t Bytes() const { return bytes_.load(); }
  std::size_t PeakBytes() const { return peakBytes_.load(); }
  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t written = 0;
  };

  bool Keep(const Datagram& datagram);
  char* Room(std::size_t size);

  const std::size_t limit_;
  std::deque<Block> blocks_;       // the records, oldest first
  std::size_t readOffset_ = 0;     // in blocks_.front()
  std::vector<Block> spent_;       // read by the last Take: its texts may still be in use
  std::unique_ptr<char[]> spare_;  // one block no text points into, for reuse
  std::size_t count_ = 0;          // datagrams kept
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> peakBytes_{0};
  std::atomic<std::uint64_t> dropped_{0};
};
