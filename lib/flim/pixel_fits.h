// Lifetime fits of every pixel of an image, in parallel over pixels.
//
// The decays come from a histogram cube (one decay of model.bins() samples
// per pixel, pixel after pixel) or are binned from the sorted time values of
// a FLIM sort. Results go to caller-owned maps; lifetimes and amplitudes hold
// `components` values per pixel, pixel after pixel.
#pragma once

#include <cstdint>

#include "lib/base/status.h"
#include "lib/flim/decay_model.h"
#include "lib/flim/lifetime_fit.h"

namespace nimbrel::flim {

struct FitMaps {
  double* lifetime;
  double* amplitude;
  double* background;
  double* goodness;
  int32_t* iterations;
  int8_t* status;
};

// Refuses cube samples that are not finite or are negative: the fit counts
// photons.
template <typename T>
Status CheckPhotonCounts(const T* cube, uint64_t size);

template <typename T>
void FitCube(const DecayModel& model, const FitOptions& options, const T* cube, uint64_t pixels,
             const FitMaps& maps);

// Bins each pixel's values t in [lo, hi) into model.bins() bins of width
// (hi - lo) / bins, bin floor((t - lo) * bins / (hi - lo)), and fits them.
// `counts` must have passed CheckCountsFitSorted.
void FitSorted(const DecayModel& model, const FitOptions& options, const int32_t* counts,
               uint64_t pixels, const uint16_t* sorted, double lo, double hi, const FitMaps& maps);

}  // namespace nimbrel::flim
