#include "lib/flim/segment_sort.h"

#include <array>
#include <boost/sort/pdqsort/pdqsort.hpp>
#include <cstring>
#include <utility>

namespace nimbrel::flim {

namespace {

using DigitCounts = std::array<uint64_t, 256>;

// Scatters the n values of `source` into `target` ordered by the byte at
// `shift`, keeping the order of values with equal bytes (which is what makes
// the second pass sort by both bytes). `counts` holds the number of values
// per byte and is consumed.
void ScatterByByte(const uint16_t* source, uint64_t n, int shift, DigitCounts* counts,
                   uint16_t* target) {
  uint64_t start = 0;
  for (uint64_t& count : *counts) start += std::exchange(count, start);
  for (uint64_t i = 0; i < n; ++i) {
    const uint16_t value = source[i];
    target[(*counts)[(value >> shift) & 0xFF]++] = value;
  }
}

}  // namespace

void SegmentSorter::Sort(uint16_t* values, uint64_t n) {
  if (n < kMinRadixRun) {
    boost::sort::pdqsort(values, values + n);
    return;
  }
  DigitCounts low{}, high{};
  for (uint64_t i = 0; i < n; ++i) {
    ++low[values[i] & 0xFF];
    ++high[values[i] >> 8];
  }
  if (scratch_.size() < n) scratch_.resize(n);
  uint16_t* source = values;
  uint16_t* target = scratch_.data();
  // A byte shared by all values leaves the order as it is.
  if (low[values[0] & 0xFF] != n) {
    ScatterByByte(source, n, 0, &low, target);
    std::swap(source, target);
  }
  if (high[values[0] >> 8] != n) {
    ScatterByByte(source, n, 8, &high, target);
    std::swap(source, target);
  }
  if (source != values) std::memcpy(values, source, n * sizeof(uint16_t));
}

}  // namespace nimbrel::flim
