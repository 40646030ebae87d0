#include "lib/histogram/histogram.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace nimbrel::histogram {

void CheckSampleCount(uint64_t n) {
  if (n > kMaxSamples)
    throw std::overflow_error(
        fmt::format("Too many samples: {0}, a histogram counts at most {1}", n, kMaxSamples));
}

namespace {

// x_bins * y_bins, refused when the counts would not fit the address space.
uint64_t PixelCount(uint64_t x_bins, uint64_t y_bins) {
  constexpr uint64_t kMaxCounts = PTRDIFF_MAX / sizeof(int32_t);
  if (y_bins != 0 && x_bins > kMaxCounts / y_bins)
    throw std::length_error(
        fmt::format("Histogram of {0} x {1} bins is too large", x_bins, y_bins));
  return x_bins * y_bins;
}

}  // namespace

Histogram1D::Histogram1D(double min, double max, uint64_t bins)
    : axis_(min, max, bins), storage_(bins, 0), counts_(storage_.data()) {}

Histogram1D::Histogram1D(double min, double max, uint64_t bins, Count* counts)
    : axis_(min, max, bins), counts_(counts) {}

Histogram1D::Histogram1D(const Histogram1D& other)
    : axis_(other.axis_),
      storage_(other.storage_),
      counts_(other.owns_counts() ? storage_.data() : other.counts_) {}

Histogram1D& Histogram1D::operator=(const Histogram1D& other) {
  if (this != &other) *this = Histogram1D(other);
  return *this;
}

Histogram1D::Histogram1D(Histogram1D&& other) noexcept : counts_(nullptr) { TakeFrom(other); }

Histogram1D& Histogram1D::operator=(Histogram1D&& other) noexcept {
  if (this != &other) TakeFrom(other);
  return *this;
}

// A moved vector keeps its buffer, so the counts pointer stays valid. A
// source that owned its counts is left with none.
void Histogram1D::TakeFrom(Histogram1D& other) noexcept {
  const bool owned = other.owns_counts();
  axis_ = other.axis_;
  storage_ = std::move(other.storage_);
  counts_ = other.counts_;
  if (owned) {
    other.storage_.clear();
    other.axis_ = Axis(axis_.min, axis_.max, 0);
    other.counts_ = other.storage_.data();
  }
}

void Histogram1D::Clear() { std::fill_n(counts_, axis_.bins, Count{0}); }

Histogram2D::Histogram2D(double x_min, double x_max, uint64_t x_bins, double y_min,
                         double y_max, uint64_t y_bins)
    : x_axis_(x_min, x_max, x_bins),
      y_axis_(y_min, y_max, y_bins),
      storage_(PixelCount(x_bins, y_bins), 0),
      counts_(storage_.data()) {}

Histogram2D::Histogram2D(double x_min, double x_max, uint64_t x_bins, double y_min,
                         double y_max, uint64_t y_bins, Count* counts)
    : x_axis_(x_min, x_max, x_bins), y_axis_(y_min, y_max, y_bins), counts_(counts) {
  PixelCount(x_bins, y_bins);
}

Histogram2D::Histogram2D(const Histogram2D& other)
    : x_axis_(other.x_axis_),
      y_axis_(other.y_axis_),
      storage_(other.storage_),
      counts_(other.owns_counts() ? storage_.data() : other.counts_) {}

Histogram2D& Histogram2D::operator=(const Histogram2D& other) {
  if (this != &other) *this = Histogram2D(other);
  return *this;
}

Histogram2D::Histogram2D(Histogram2D&& other) noexcept : counts_(nullptr) { TakeFrom(other); }

Histogram2D& Histogram2D::operator=(Histogram2D&& other) noexcept {
  if (this != &other) TakeFrom(other);
  return *this;
}

void Histogram2D::TakeFrom(Histogram2D& other) noexcept {
  const bool owned = other.owns_counts();
  x_axis_ = other.x_axis_;
  y_axis_ = other.y_axis_;
  storage_ = std::move(other.storage_);
  counts_ = other.counts_;
  if (owned) {
    other.storage_.clear();
    other.x_axis_ = Axis(x_axis_.min, x_axis_.max, 0);
    other.y_axis_ = Axis(y_axis_.min, y_axis_.max, 0);
    other.counts_ = other.storage_.data();
  }
}

void Histogram2D::Clear() { std::fill_n(counts_, size(), Count{0}); }

}  // namespace nimbrel::histogram
