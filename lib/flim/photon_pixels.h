// Walks photons through a pixel grid: for each photon inside the grid, calls
// visit(i, p) with its index i and its pixel p.
//
// Coordinates of 8 and 16 bits take only 256 or 65536 values, so for large
// photon counts each value's bin is worked out once per axis, by the grid's
// own rule, and a photon costs two table reads instead of two floating-point
// bin computations. The results are the same either way.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "lib/histogram/histogram.h"

namespace nimbrel::flim {

// Pixel offsets of every value of an 8- or 16-bit coordinate type: column
// offsets ix on the x axis, row offsets x_bins * iy on the y axis, -1 for
// values outside the axis.
template <typename T>
class PixelTable {
 public:
  static constexpr uint64_t kValues = uint64_t{1} << (8 * sizeof(T));

  // Tables pay off once there are more photons than table entries, and need
  // every pixel index to fit their entries.
  static bool PaysOff(const histogram::Histogram2D& grid, uint64_t n) {
    return std::is_integral_v<T> && sizeof(T) <= 2 && n >= kValues &&
           grid.size() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  }

  explicit PixelTable(const histogram::Histogram2D& grid) : x_(kValues), y_(kValues) {
    const uint64_t x_bins = grid.x_axis().bins;
    for (uint64_t k = 0; k < kValues; ++k) {
      const double value = static_cast<double>(ValueAt(k));
      uint64_t bin;
      x_[k] = grid.x_axis().Bin(value, &bin) ? static_cast<int32_t>(bin) : -1;
      y_[k] = grid.y_axis().Bin(value, &bin) ? static_cast<int32_t>(x_bins * bin) : -1;
    }
  }

  bool Pixel(T x, T y, uint64_t* pixel) const {
    const int32_t column = x_[Index(x)];
    const int32_t row = y_[Index(y)];
    if ((column | row) < 0) return false;
    *pixel = static_cast<uint64_t>(column) + static_cast<uint64_t>(row);
    return true;
  }

 private:
  // Table position of a value: its offset from the type's smallest value.
  static uint64_t Index(T value) {
    using Unsigned = std::make_unsigned_t<T>;
    return static_cast<Unsigned>(static_cast<Unsigned>(value) -
                                 static_cast<Unsigned>(std::numeric_limits<T>::min()));
  }
  static T ValueAt(uint64_t index) {
    return static_cast<T>(static_cast<int64_t>(index) +
                          static_cast<int64_t>(std::numeric_limits<T>::min()));
  }

  std::vector<int32_t> x_;
  std::vector<int32_t> y_;
};

template <typename T, typename Visit>
void ForEachPhotonPixel(const histogram::Histogram2D& grid, uint64_t n, const T* x, const T* y,
                        Visit visit) {
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
    if (PixelTable<T>::PaysOff(grid, n)) {
      const PixelTable<T> table(grid);
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t p;
        if (table.Pixel(x[i], y[i], &p)) visit(i, p);
      }
      return;
    }
  }
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t p;
    if (grid.Pixel(static_cast<double>(x[i]), static_cast<double>(y[i]), &p)) visit(i, p);
  }
}

}  // namespace nimbrel::flim
