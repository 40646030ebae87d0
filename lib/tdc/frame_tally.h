// Counting repeated frames in a stack of raw TDC frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel::tdc {

// One distinct frame: where it first occurs and how often it occurs.
struct FrameTally {
  size_t first_index;
  size_t count;
};

// Splits `frame_count` * `frame_words` words into consecutive frames and
// tallies the distinct ones (equal means byte-for-byte equal), ordered by
// first occurrence.
std::vector<FrameTally> CountUniqueFrames(const uint64_t* words, size_t frame_count,
                                          size_t frame_words);

}  // namespace nimbrel::tdc
