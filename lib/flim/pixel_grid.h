// Size arithmetic for pixel grids given by untrusted bin counts.
#pragma once

#include <cstdint>
#include <limits>

namespace nimbrel::flim {

// Stores x_bins * y_bins in *pixels and returns true when the product fits
// an array size (a signed 64-bit element count); returns false otherwise.
inline bool PixelCount(uint64_t x_bins, uint64_t y_bins, uint64_t* pixels) {
  constexpr uint64_t kMaxElements = std::numeric_limits<int64_t>::max();
  uint64_t product;
  if (__builtin_mul_overflow(x_bins, y_bins, &product) || product > kMaxElements) return false;
  if (x_bins > kMaxElements || y_bins > kMaxElements) return false;
  *pixels = product;
  return true;
}

}  // namespace nimbrel::flim
