// The counting sort on its own: segments per pixel, ascending, photons
// outside the grid left out, and the parallel per-pixel sorts on many pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "lib/flim/segment_sort.h"
#include "lib/flim/sort.h"

namespace nimbrel::flim {
namespace {

TEST(FlimSortTest, SegmentsPerPixel) {
  // Columns over [0, 2), one row over [0, 1); the last photon is outside.
  const std::vector<uint16_t> x = {1, 0, 1, 1, 2};
  const std::vector<uint16_t> y = {0, 0, 0, 0, 0};
  const std::vector<uint16_t> t = {7, 5, 3, 9, 1};
  std::unique_ptr<SortResult> result;
  ASSERT_TRUE(Sort(x.size(), x.data(), 0, 2, 2, y.data(), 0, 1, 1, t.data(), &result).ok());
  const int32_t* counts = result->histogram.counts();
  EXPECT_EQ(std::vector<int32_t>(counts, counts + 2), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(result->sorted, (std::vector<uint16_t>{5, 3, 7, 9}));
}

TEST(FlimSortTest, ManyPixelsMatchAStableSortByPixel) {
  constexpr uint64_t kPhotons = 200000;
  std::mt19937 random(3);
  std::vector<uint16_t> x(kPhotons), y(kPhotons), t(kPhotons);
  for (uint64_t i = 0; i < kPhotons; ++i) {
    x[i] = random() % 70;
    y[i] = random() % 70;
    t[i] = random() % 1000;
  }
  std::unique_ptr<SortResult> result;
  ASSERT_TRUE(Sort(kPhotons, x.data(), 0, 64, 64, y.data(), 0, 64, 64, t.data(), &result).ok());

  // Expected: (pixel, t) pairs of the photons inside, sorted.
  std::vector<std::pair<uint32_t, uint16_t>> pairs;
  for (uint64_t i = 0; i < kPhotons; ++i)
    if (x[i] < 64 && y[i] < 64) pairs.emplace_back(y[i] * 64u + x[i], t[i]);
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint16_t> expected;
  std::vector<int32_t> expected_counts(64 * 64, 0);
  for (const auto& [pixel, value] : pairs) {
    expected.push_back(value);
    ++expected_counts[pixel];
  }
  const int32_t* counts = result->histogram.counts();
  EXPECT_EQ(std::vector<int32_t>(counts, counts + 64 * 64), expected_counts);
  EXPECT_EQ(result->sorted, expected);
}

// Runs of every length class, with value sets that vary in both bytes, in
// only one (the other pass is skipped), or not at all; the sorter is reused so
// that its scratch space grows and shrinks between runs.
struct SegmentCase {
  uint64_t length;
  uint16_t mask;  // bits a value may have
  uint16_t base;  // bits every value has
};

class SegmentSorterTest : public testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentSorterTest, SortsLikeStdSort) {
  const SegmentCase c = GetParam();
  std::mt19937 random(static_cast<uint32_t>(c.length));
  SegmentSorter sorter;
  for (uint64_t length : {c.length, c.length / 3, c.length}) {
    std::vector<uint16_t> values(length);
    for (uint16_t& v : values) v = static_cast<uint16_t>((random() & c.mask) | c.base);
    std::vector<uint16_t> expected = values;
    std::sort(expected.begin(), expected.end());
    sorter.Sort(values.data(), values.size());
    EXPECT_EQ(values, expected) << "length " << length;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SegmentSorterTest,
    testing::Values(SegmentCase{5, 0xFFFF, 0}, SegmentCase{SegmentSorter::kMinRadixRun, 0xFFFF, 0},
                    SegmentCase{1000, 0xFFFF, 0}, SegmentCase{1000, 0x00FF, 0x3700},
                    SegmentCase{1000, 0xFF00, 0x0042}, SegmentCase{100, 0, 0xBEEF},
                    SegmentCase{70000, 0x0FFF, 0}));

}  // namespace
}  // namespace nimbrel::flim
