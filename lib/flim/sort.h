// Counting sort of photon time values into a pixel grid.
//
// Photons carry a position (x, y) and a time value t, all uint16. Sort bins
// them into a Histogram2D, then lays the t values out pixel after pixel:
// pixel p's segment starts at counts[0] + ... + counts[p-1], has counts[p]
// values and is sorted ascending. Photons outside the grid are left out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/base/status.h"
#include "lib/histogram/histogram.h"

namespace nimbrel::flim {

struct SortResult {
  SortResult(double x_min, double x_max, uint64_t x_bins, double y_min, double y_max,
             uint64_t y_bins)
      : histogram(x_min, x_max, x_bins, y_min, y_max, y_bins) {}

  histogram::Histogram2D histogram;  // counts per pixel in owned storage
  std::vector<uint16_t> sorted;
};

// Clears `histogram`, then counts the n photons (x[i], y[i]) into it. Fails,
// leaving partial counts, when a pixel or the total of all pixels would pass
// the range of the signed 32-bit counts.
Status CountPhotons(uint64_t n, const uint16_t* x, const uint16_t* y,
                    histogram::Histogram2D* histogram);

// The number of photons a filled histogram holds, the length of the sorted
// values.
uint64_t TotalCount(const histogram::Histogram2D& histogram);

// Writes the t values of the photons in range into `destination`, which must
// hold TotalCount(histogram) values, as one ascending segment per pixel.
// `histogram` must be the one CountPhotons filled from the same photons.
// The per-pixel sorts run in parallel.
void SortByHistogram(uint64_t n, const uint16_t* x, const uint16_t* y, const uint16_t* t,
                     const histogram::Histogram2D& histogram, uint16_t* destination);

// CountPhotons and SortByHistogram in one, into owned storage.
Status Sort(uint64_t n, const uint16_t* x, double x_min, double x_max, uint64_t x_bins,
            const uint16_t* y, double y_min, double y_max, uint64_t y_bins, const uint16_t* t,
            std::unique_ptr<SortResult>* result);

}  // namespace nimbrel::flim
