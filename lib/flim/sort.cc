#include "lib/flim/sort.h"

#include <limits>

#include <boost/sort/pdqsort/pdqsort.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "lib/flim/photon_pixels.h"

namespace nimbrel::flim {

using histogram::Histogram2D;
using Count = Histogram2D::Count;

namespace {

constexpr Count kMaxCount = std::numeric_limits<Count>::max();

}  // namespace

Status CountPhotons(uint64_t n, const uint16_t* x, const uint16_t* y, Histogram2D* histogram) {
  histogram->Clear();
  Count* counts = histogram->counts();
  // Up to this many photons neither a pixel nor the total can overflow, so
  // the common case counts without a check per photon.
  if (n <= static_cast<uint64_t>(kMaxCount)) {
    ForEachPhotonPixel(*histogram, n, x, y, [counts](uint64_t, uint64_t p) { ++counts[p]; });
    return Status();
  }
  uint64_t total = 0;
  bool overflow = false;
  ForEachPhotonPixel(*histogram, n, x, y, [&](uint64_t, uint64_t p) {
    if (counts[p] == kMaxCount || total == static_cast<uint64_t>(kMaxCount)) {
      overflow = true;
      return;
    }
    ++counts[p];
    ++total;
  });
  if (overflow)
    return Status::InvalidArgument("More than {0} photons fall into the pixel grid", kMaxCount);
  return Status();
}

uint64_t TotalCount(const Histogram2D& histogram) {
  const Count* counts = histogram.counts();
  uint64_t total = 0;
  for (uint64_t p = 0; p < histogram.size(); ++p) total += static_cast<uint64_t>(counts[p]);
  return total;
}

void SortByHistogram(uint64_t n, const uint16_t* x, const uint16_t* y, const uint16_t* t,
                     const Histogram2D& histogram, uint16_t* destination) {
  const uint64_t pixels = histogram.size();
  const Count* counts = histogram.counts();

  // running[p] starts as the end of pixel p's segment; placing a photon moves
  // it back by one, so once every photon is placed it is the segment start.
  std::vector<Count> running(pixels);
  Count sum = 0;
  for (uint64_t p = 0; p < pixels; ++p) {
    sum += counts[p];
    running[p] = sum;
  }
  ForEachPhotonPixel(histogram, n, x, y, [&running, destination, t](uint64_t i, uint64_t p) {
    destination[--running[p]] = t[i];
  });

  tbb::parallel_for(
      tbb::blocked_range<uint64_t>(0, pixels, 1),
      [&](const tbb::blocked_range<uint64_t>& range) {
        for (uint64_t p = range.begin(); p != range.end(); ++p) {
          if (counts[p] < 2) continue;
          uint16_t* first = destination + running[p];
          boost::sort::pdqsort(first, first + counts[p]);
        }
      },
      tbb::auto_partitioner());
}

Status Sort(uint64_t n, const uint16_t* x, double x_min, double x_max, uint64_t x_bins,
            const uint16_t* y, double y_min, double y_max, uint64_t y_bins, const uint16_t* t,
            std::unique_ptr<SortResult>* result) {
  auto sort = std::make_unique<SortResult>(x_min, x_max, x_bins, y_min, y_max, y_bins);
  NIMBREL_RETURN_IF_ERROR(CountPhotons(n, x, y, &sort->histogram));
  sort->sorted.resize(TotalCount(sort->histogram));
  SortByHistogram(n, x, y, t, sort->histogram, sort->sorted.data());
  *result = std::move(sort);
  return Status();
}

}  // namespace nimbrel::flim
