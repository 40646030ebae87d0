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

}  // namespace nimbrel::d7::backend::seven::log
