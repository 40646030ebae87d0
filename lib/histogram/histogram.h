// Uniform-bin histograms over half-open ranges, binned by the rule of
// axis.h.
//
// Counts are signed 32-bit. Fill() refuses more than kMaxSamples samples, so
// no bin can wrap within one fill.
#pragma once

#include <cstdint>
#include <limits>

#include "lib/histogram/axis.h"
#include "lib/histogram/count_buffer.h"
#include "lib/histogram/counting.h"

namespace nimbrel::histogram {

// The most samples one Fill() may count: every bin stays representable.
inline constexpr uint64_t kMaxSamples = std::numeric_limits<int32_t>::max();

// Throws std::overflow_error when `n` samples could overflow a count.
void CheckSampleCount(uint64_t n);

class Histogram1D {
 public:
  using Count = int32_t;

  // Counts into owned storage.
  Histogram1D(double min, double max, uint64_t bins);
  // Counts into `counts`, which must hold `bins` entries and outlive this object.
  Histogram1D(double min, double max, uint64_t bins, Count* counts);

  // A copy of a histogram with owned storage owns a copy of the counts; a
  // copy of one over outside memory counts into the same memory. A moved-from
  // histogram may only be assigned or destroyed.

  const Axis& axis() const { return axis_; }
  uint64_t bins() const { return axis_.bins; }
  Count* counts() { return counts_.data(); }
  const Count* counts() const { return counts_.data(); }

  void Clear();
  // Counts `value` when it falls inside the range.
  void Add(double value) {
    uint64_t k;
    if (axis_.Bin(value, &k)) ++counts()[k];
  }
  // Clears the counts, then counts n samples of any arithmetic type.
  // Throws std::overflow_error, counting nothing, when n > kMaxSamples.
  template <typename T>
  void Fill(const T* values, uint64_t n);

 private:
  Axis axis_;
  CountBuffer counts_;
};

// Counts in pixel order: the entry of column ix, row iy is at x_bins * iy + ix.
class Histogram2D {
 public:
  using Count = int32_t;

  // Both throw std::length_error when x_bins * y_bins counts cannot be
  // addressed.
  Histogram2D(double x_min, double x_max, uint64_t x_bins, double y_min, double y_max,
              uint64_t y_bins);
  Histogram2D(double x_min, double x_max, uint64_t x_bins, double y_min, double y_max,
              uint64_t y_bins, Count* counts);

  // Copies and moves behave as for Histogram1D.

  const Axis& x_axis() const { return x_axis_; }
  const Axis& y_axis() const { return y_axis_; }
  uint64_t size() const { return x_axis_.bins * y_axis_.bins; }
  Count* counts() { return counts_.data(); }
  const Count* counts() const { return counts_.data(); }

  // Stores the pixel of (x, y) in *pixel and returns true, or returns false
  // when either coordinate falls outside its axis.
  bool Pixel(double x, double y, uint64_t* pixel) const {
    uint64_t ix, iy;
    if (!x_axis_.Bin(x, &ix) || !y_axis_.Bin(y, &iy)) return false;
    *pixel = x_axis_.bins * iy + ix;
    return true;
  }

  void Clear();
  void Add(double x, double y) {
    uint64_t p;
    if (Pixel(x, y, &p)) ++counts()[p];
  }
  // Clears the counts, then counts n sample pairs of any arithmetic type.
  // Throws std::overflow_error, counting nothing, when n > kMaxSamples.
  template <typename T>
  void Fill(const T* x, const T* y, uint64_t n);

 private:
  Axis x_axis_;
  Axis y_axis_;
  CountBuffer counts_;
};

// Fill() in terms of the counting loops of counting.h.

template <typename T>
void Histogram1D::Fill(const T* values, uint64_t n) {
  CheckSampleCount(n);
  Clear();
  CountSamples(axis_, values, n, counts());
}

template <typename T>
void Histogram2D::Fill(const T* x, const T* y, uint64_t n) {
  CheckSampleCount(n);
  Clear();
  CountSamples(x_axis_, y_axis_, x, y, n, counts());
}

}  // namespace nimbrel::histogram
