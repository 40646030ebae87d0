// The counting loops behind Histogram1D::Fill and Histogram2D::Fill.
//
// They evaluate the binning rule of histogram.h without a floor call: for
// t = (v - min) * scale and an integer bin count n, floor(t) lies in [0, n)
// exactly when t >= 0 and t < n, and then floor(t) is the truncation of t.
// NaN fails both comparisons. Every sample lands in the bin Axis::Bin gives.
//
// One- and two-byte integer samples take at most 65536 distinct values; for
// long inputs the bin of every possible value is worked out once into a
// table, and the loop is one lookup per sample.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "lib/histogram/axis.h"

namespace nimbrel::histogram {

namespace internal {

// The binning rule of one axis with its constants held in registers.
class AxisRule {
 public:
  // The limit never exceeds 2^62, so the truncation below stays defined; no
  // addressable count array has that many bins.
  explicit AxisRule(const Axis& axis)
      : min_(axis.min),
        scale_(axis.scale),
        limit_(axis.bins < (uint64_t{1} << 62) ? static_cast<double>(axis.bins) : 0x1p62) {}

  // Stores the bin of `value` in *bin and returns true when it lands.
  bool Locate(double value, int64_t* bin) const {
    const double t = (value - min_) * scale_;
    if (!(t >= 0.0 && t < limit_)) return false;
    *bin = static_cast<int64_t>(t);
    return true;
  }

 private:
  double min_;
  double scale_;
  double limit_;
};

// Element types whose every value gets a table entry.
template <typename T>
inline constexpr bool kTabulated = std::is_integral_v<T> && sizeof(T) <= 2;

// Inputs shorter than this count each sample directly: building the table
// would cost more than it saves.
template <typename T>
inline constexpr uint64_t kMinTabulatedSamples = sizeof(T) == 1 ? 0 : 4 << 16;

// Bit pattern of `value`, the table position of the value.
template <typename T>
inline auto TableKey(T value) {
  return static_cast<std::make_unsigned_t<T>>(value);
}

// table[TableKey(v)] = offset(bin of v) when v lands, else `outside`, for
// every value v of T.
template <typename T, typename Entry, typename Offset>
std::vector<Entry> BuildTable(const Axis& axis, Entry outside, Offset offset) {
  using Key = std::make_unsigned_t<T>;
  constexpr uint64_t kValues = uint64_t{std::numeric_limits<Key>::max()} + 1;
  const AxisRule rule(axis);
  std::vector<Entry> table(kValues);
  for (uint64_t key = 0; key < kValues; ++key) {
    const T value = static_cast<T>(static_cast<Key>(key));
    int64_t bin;
    table[key] = rule.Locate(static_cast<double>(value), &bin) ? offset(bin) : outside;
  }
  return table;
}

template <typename T>
void CountByTable(const Axis& axis, const T* values, uint64_t n, int32_t* counts) {
  const std::vector<int64_t> table =
      BuildTable<T>(axis, int64_t{-1}, [](int64_t bin) { return bin; });
  const int64_t* bins = table.data();
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t bin = bins[TableKey(values[i])];
    if (bin >= 0) ++counts[bin];
  }
}

template <typename T>
void CountByTable(const Axis& x_axis, const Axis& y_axis, const T* x, const T* y,
                  uint64_t n, int32_t* counts) {
  // A pixel is the sum of a column and a row offset. Outside entries hold the
  // pixel count, so a sample lands exactly when the sum stays below it.
  const uint64_t pixels = x_axis.bins * y_axis.bins;
  const uint64_t x_bins = x_axis.bins;
  const std::vector<uint64_t> columns =
      BuildTable<T>(x_axis, pixels, [](int64_t bin) { return uint64_t(bin); });
  const std::vector<uint64_t> rows =
      BuildTable<T>(y_axis, pixels, [x_bins](int64_t bin) { return x_bins * uint64_t(bin); });
  const uint64_t* column = columns.data();
  const uint64_t* row = rows.data();
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t pixel = column[TableKey(x[i])] + row[TableKey(y[i])];
    if (pixel < pixels) ++counts[pixel];
  }
}

}  // namespace internal

// Adds the n samples of `values` to the counts of `axis`.
template <typename T>
void CountSamples(const Axis& axis, const T* values, uint64_t n, int32_t* counts) {
  if constexpr (internal::kTabulated<T>) {
    if (n >= internal::kMinTabulatedSamples<T>) {
      internal::CountByTable(axis, values, n, counts);
      return;
    }
  }
  const internal::AxisRule rule(axis);
  for (uint64_t i = 0; i < n; ++i) {
    int64_t bin;
    if (rule.Locate(static_cast<double>(values[i]), &bin)) ++counts[bin];
  }
}

// Adds the n sample pairs (x[i], y[i]) to the counts in pixel order.
template <typename T>
void CountSamples(const Axis& x_axis, const Axis& y_axis, const T* x, const T* y, uint64_t n,
                  int32_t* counts) {
  if constexpr (internal::kTabulated<T>) {
    if (n >= internal::kMinTabulatedSamples<T>) {
      internal::CountByTable(x_axis, y_axis, x, y, n, counts);
      return;
    }
  }
  const internal::AxisRule x_rule(x_axis);
  const internal::AxisRule y_rule(y_axis);
  const int64_t x_bins = static_cast<int64_t>(x_axis.bins);
  for (uint64_t i = 0; i < n; ++i) {
    int64_t ix, iy;
    if (x_rule.Locate(static_cast<double>(x[i]), &ix) &&
        y_rule.Locate(static_cast<double>(y[i]), &iy))
      ++counts[x_bins * iy + ix];
  }
}

}  // namespace nimbrel::histogram
