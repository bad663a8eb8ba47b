// DatagramQueue.cpp - records in blocks: the text's length, the source, the text.
#include "DatagramQueue.h"

#include <cstring>
#include <new>

namespace {

constexpr std::size_t BlockBytes = 1024 * 1024;

struct RecordHead {
  IpAddress source;
  std::uint16_t length;
};
constexpr std::size_t HeadBytes = sizeof(RecordHead);

std::size_t RecordBytes(std::size_t length) {
  // Heads stay aligned for reading them in place.
  const std::size_t bytes = HeadBytes + length;
  return (bytes + alignof(RecordHead) - 1) / alignof(RecordHead) * alignof(RecordHead);
}

}  // namespace

void DatagramQueue::Add(std::span<const Datagram> batch) {
  for (const Datagram& datagram : batch) {
    if (datagram.Oversize) continue;
    if (!Keep(datagram)) dropped_.fetch_add(1);
  }
}

bool DatagramQueue::Keep(const Datagram& datagram) {
  const std::size_t size = RecordBytes(datagram.Text.size());
  const std::size_t now = bytes_.load();
  if (now + size > limit_) return false;
  char* at = nullptr;
  try {
    at = Room(size);
  } catch (const std::bad_alloc&) {
    return false;  // as full as memory allows
  }
  const RecordHead head{datagram.Source, static_cast<std::uint16_t>(datagram.Text.size())};
  std::memcpy(at, &head, HeadBytes);
  std::memcpy(at + HeadBytes, datagram.Text.data(), datagram.Text.size());
  ++count_;
  bytes_.store(now + size);
  if (now + size > peakBytes_.load()) peakBytes_.store(now + size);
  return true;
}

char* DatagramQueue::Room(std::size_t size) {
  if (blocks_.empty() || blocks_.back().written + size > BlockBytes) {
    Block block;
    block.bytes = spare_ ? std::move(spare_) : std::make_unique_for_overwrite<char[]>(BlockBytes);
    blocks_.push_back(std::move(block));
  }
  Block& last = blocks_.back();
  char* at = last.bytes.get() + last.written;
  last.written += size;
  return at;
}

std::size_t DatagramQueue::Take(std::span<Datagram> out) {
  // The texts handed out by the last Take are read no longer: their blocks
  // may go, one of them kept for reuse.
  if (!spent_.empty() && !spare_) spare_ = std::move(spent_.back().bytes);
  spent_.clear();
  std::size_t taken = 0;
  std::size_t released = 0;
  while (taken < out.size() && count_ > 0) {
    Block& first = blocks_.front();
    if (readOffset_ == first.written) {
      spent_.push_back(std::move(first));
      blocks_.pop_front();
      readOffset_ = 0;
      continue;
    }
    RecordHead head{};
    std::memcpy(&head, first.bytes.get() + readOffset_, HeadBytes);
    const char* text = first.bytes.get() + readOffset_ + HeadBytes;
    out[taken++] = {std::string_view(text, head.length), false, head.source};
    const std::size_t size = RecordBytes(head.length);
    readOffset_ += size;
    released += size;
    --count_;
  }
  bytes_.fetch_sub(released);
  return taken;
}
