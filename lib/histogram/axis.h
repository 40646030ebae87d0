// One axis of a uniform-bin histogram over a half-open range.
//
// Binning rule: k = floor((v - min) * scale) with the precomputed
// scale = bins / (max - min); the sample lands in bin k when 0 <= k < bins.
// NaN and infinite samples never land. A range with max == min counts
// nothing; one with min > max bins (max, min] in reverse order. The FLIM sort
// and the label lookup use the same rule through Bin().
#pragma once

#include <cmath>
#include <cstdint>

namespace nimbrel::histogram {

// One axis of a histogram.
struct Axis {
  uint64_t bins = 0;
  double min = 0.0;
  double max = 0.0;
  double width = 0.0;
  double scale = 0.0;

  Axis() = default;
  Axis(double lower, double upper, uint64_t count)
      : bins(count),
        min(lower),
        max(upper),
        width((upper - lower) / static_cast<double>(count)),
        scale(static_cast<double>(count) / (upper - lower)) {}

  // Stores the bin of `value` in *bin and returns true, or returns false when
  // the value falls outside the axis.
  bool Bin(double value, uint64_t* bin) const {
    const double k = std::floor((value - min) * scale);
    // The comparison is false for NaN, so NaN samples fall outside too.
    if (!(k >= 0.0 && k < static_cast<double>(bins))) return false;
    *bin = static_cast<uint64_t>(k);
    return true;
  }
};

}  // namespace nimbrel::histogram
