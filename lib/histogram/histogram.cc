#include "lib/histogram/histogram.h"

#include <algorithm>

namespace nimbrel::histogram {

Histogram1D::Histogram1D(double min, double max, uint64_t bins)
    : axis_(min, max, bins), storage_(bins, 0), counts_(storage_.data()) {}

Histogram1D::Histogram1D(double min, double max, uint64_t bins, Count* counts)
    : axis_(min, max, bins), counts_(counts) {}

void Histogram1D::Clear() { std::fill_n(counts_, axis_.bins, Count{0}); }

Histogram2D::Histogram2D(double x_min, double x_max, uint64_t x_bins, double y_min,
                         double y_max, uint64_t y_bins)
    : x_axis_(x_min, x_max, x_bins),
      y_axis_(y_min, y_max, y_bins),
      storage_(x_bins * y_bins, 0),
      counts_(storage_.data()) {}

Histogram2D::Histogram2D(double x_min, double x_max, uint64_t x_bins, double y_min,
                         double y_max, uint64_t y_bins, Count* counts)
    : x_axis_(x_min, x_max, x_bins), y_axis_(y_min, y_max, y_bins), counts_(counts) {}

void Histogram2D::Clear() { std::fill_n(counts_, size(), Count{0}); }

}  // namespace nimbrel::histogram
