// Uniform-bin histograms over half-open ranges.
//
// Binning rule, per axis: k = floor((v - min) * scale) with the precomputed
// scale = bins / (max - min); the sample lands in bin k when 0 <= k < bins.
// NaN and infinite samples never land. The FLIM sort and the label lookup
// use the same rule through Bin().
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace nimbrel::histogram {

// One axis of a histogram.
struct Axis {
  uint64_t bins = 0;
  double min = 0.0;
  double max = 0.0;
  double width = 0.0;
  double scale = 0.0;

  Axis() = default;
  Axis(double min, double max, uint64_t bins)
      : bins(bins),
        min(min),
        max(max),
        width((max - min) / static_cast<double>(bins)),
        scale(static_cast<double>(bins) / (max - min)) {}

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

class Histogram1D {
 public:
  using Count = int32_t;

  // Counts into owned storage.
  Histogram1D(double min, double max, uint64_t bins);
  // Counts into `counts`, which must hold `bins` entries and outlive this object.
  Histogram1D(double min, double max, uint64_t bins, Count* counts);

  const Axis& axis() const { return axis_; }
  uint64_t bins() const { return axis_.bins; }
  Count* counts() { return counts_; }
  const Count* counts() const { return counts_; }

  void Clear();
  // Counts `value` when it falls inside the range.
  void Add(double value) {
    uint64_t k;
    if (axis_.Bin(value, &k)) ++counts_[k];
  }
  // Clears the counts, then counts n samples of any arithmetic type.
  template <typename T>
  void Fill(const T* values, uint64_t n) {
    Clear();
    for (uint64_t i = 0; i < n; ++i) Add(static_cast<double>(values[i]));
  }

 private:
  Axis axis_;
  std::vector<Count> storage_;
  Count* counts_;
};

// Counts in pixel order: the entry of column ix, row iy is at x_bins * iy + ix.
class Histogram2D {
 public:
  using Count = int32_t;

  Histogram2D(double x_min, double x_max, uint64_t x_bins, double y_min, double y_max,
              uint64_t y_bins);
  Histogram2D(double x_min, double x_max, uint64_t x_bins, double y_min, double y_max,
              uint64_t y_bins, Count* counts);

  const Axis& x_axis() const { return x_axis_; }
  const Axis& y_axis() const { return y_axis_; }
  uint64_t size() const { return x_axis_.bins * y_axis_.bins; }
  Count* counts() { return counts_; }
  const Count* counts() const { return counts_; }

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
    if (Pixel(x, y, &p)) ++counts_[p];
  }
  // Clears the counts, then counts n sample pairs of any arithmetic type.
  template <typename T>
  void Fill(const T* x, const T* y, uint64_t n) {
    Clear();
    for (uint64_t i = 0; i < n; ++i) Add(static_cast<double>(x[i]), static_cast<double>(y[i]));
  }

 private:
  Axis x_axis_;
  Axis y_axis_;
  std::vector<Count> storage_;
  Count* counts_;
};

}  // namespace nimbrel::histogram
