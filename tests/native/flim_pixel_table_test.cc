// The per-value bin tables must reproduce the grid's floating-point binning
// for every value of every 8- and 16-bit coordinate type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

#include "lib/flim/photon_pixels.h"
#include "lib/histogram/histogram.h"

namespace nimbrel::flim {
namespace {

using histogram::Histogram2D;

struct Range {
  double min, max;
  uint64_t bins;
};

const Range kRanges[] = {
    {0, 256, 256},     {1.5, 200.3, 37},          {250, 10, 7}, {0, 49, 1},
    {-300, 300, 600},  {-1e-9, 1e-9, 3},          {5, 5, 4},    {0, 65536, 65536},
    {0, 65536, 40000}, {-32768.5, 32767.5, 1000},
};

template <typename T>
void ExpectTableMatchesGrid() {
  constexpr int64_t kLow = std::numeric_limits<T>::min();
  constexpr int64_t kHigh = std::numeric_limits<T>::max();
  constexpr size_t kCount = std::size(kRanges);
  // Each range once on x and once on y, in differing pairs.
  for (size_t i = 0; i < kCount; ++i) {
    const Range& x = kRanges[i];
    const Range& y = kRanges[(i + 3) % kCount];
    const Histogram2D grid(x.min, x.max, x.bins, y.min, y.max, y.bins);
    if (!PixelTable<T>::PaysOff(grid, PixelTable<T>::kValues)) continue;
    const PixelTable<T> table(grid);
    // Every value on each axis, against the extremes and itself.
    for (int64_t v = kLow; v <= kHigh; ++v) {
      for (auto [a, b] : {std::pair{v, v}, std::pair{v, kLow}, std::pair{kHigh, v}}) {
        uint64_t want = 0, got = 0;
        const bool inside = grid.Pixel(static_cast<double>(a), static_cast<double>(b), &want);
        ASSERT_EQ(table.Pixel(static_cast<T>(a), static_cast<T>(b), &got), inside)
            << a << ", " << b;
        if (inside) {
          ASSERT_EQ(got, want) << a << ", " << b;
        }
      }
    }
  }
}

TEST(PixelTableTest, MatchesGridForEveryValue) {
  ExpectTableMatchesGrid<int8_t>();
  ExpectTableMatchesGrid<uint8_t>();
  ExpectTableMatchesGrid<int16_t>();
  ExpectTableMatchesGrid<uint16_t>();
}

}  // namespace
}  // namespace nimbrel::flim
