// Sorting the runs of 16-bit time values that the FLIM sort leaves per
// pixel.
//
//   SegmentSorter sorter;             // one per thread: it owns scratch space
//   sorter.Sort(values, n);           // ascending, in place
//
// A pixel typically holds tens to thousands of values. Comparison sorts pay
// log n compares per value there, with branches the data decide; runs of
// kMinRadixRun values or more are instead sorted by two counting passes, one
// per byte (least significant first), each a count, a prefix sum and a
// scatter into scratch space. A pass whose byte is the same for every value
// is skipped. Shorter runs go to pdqsort, whose insertion sort wins there.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrel::flim {

class SegmentSorter {
 public:
  static constexpr uint64_t kMinRadixRun = 32;

  void Sort(uint16_t* values, uint64_t n);

 private:
  std::vector<uint16_t> scratch_;
};

}  // namespace nimbrel::flim
