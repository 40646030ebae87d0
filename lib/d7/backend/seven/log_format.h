// Constants of the block log framing shared by LogAppender and LogReader.
//
// The file is cut into 16384-byte blocks. A record is stored as fragments,
// each a 2-byte little-endian header (bits 0-13 length, bit 14 LAST, bit 15
// FIRST) and its data; a fragment never crosses a block boundary, so a reader
// can start at any block and find the next record that begins there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::d7::backend::seven::log {

constexpr uint64_t kBlockSize = 16384;
constexpr uint64_t kHeaderSize = 2;
// Data bytes a fragment may hold when it starts a block.
constexpr uint64_t kMaxFragmentData = kBlockSize - kHeaderSize;
constexpr uint64_t kMaxRecordSize = (uint64_t{1} << 24) - 1;
constexpr uint16_t kLengthMask = 0x3FFF;
constexpr uint16_t kLast = 0x4000;
constexpr uint16_t kFirst = 0x8000;

// Bytes that appending a record of `length` bytes at block position
// `*in_block` puts into the file (fragment headers and a skipped last byte of
// a block included); *in_block becomes the block position after it. Lets a
// writer know where records will land before it writes any of them.
inline uint64_t FramedLength(uint64_t length, uint64_t* in_block) {
  uint64_t total = 0;
  uint64_t p = *in_block;
  do {
    if (p == kBlockSize - 1) {
      total += 1;
      p = 0;
    }
    const uint64_t room = kMaxFragmentData - p;
    const uint64_t taken = length < room ? length : room;
    total += kHeaderSize + taken;
    p = (p + kHeaderSize + taken) % kBlockSize;
    length -= taken;
  } while (length > 0);
  *in_block = p;
  return total;
}

}  // namespace nimbrel::d7::backend::seven::log
