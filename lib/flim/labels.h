// Per-photon labels from a label image.
#pragma once

#include <algorithm>
#include <cstdint>

#include "lib/flim/photon_pixels.h"
#include "lib/histogram/histogram.h"

namespace nimbrel::flim {

// Sets out[i] to the entry of `image` at the pixel of photon (x[i], y[i]),
// or to 0 when the photon falls outside the image. The image's counts are
// the labels, in pixel order; they are only read.
template <typename T>
void LookUpLabels(const histogram::Histogram2D& image, uint64_t n, const T* x, const T* y,
                  int32_t* out) {
  const int32_t* labels = image.counts();
  std::fill_n(out, n, 0);
  ForEachPhotonPixel(image, n, x, y, [labels, out](uint64_t i, uint64_t p) { out[i] = labels[p]; });
}

}  // namespace nimbrel::flim
