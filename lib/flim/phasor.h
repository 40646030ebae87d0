// Phasor coordinates of lifetime decays, per pixel.
//
// The phasor of a decay at harmonic h is the pair (g, s) of its normalised
// cosine and sine coefficients at the angular frequency 2 pi h / period:
//   g = sum(w_k cos(phase_k)) / sum(w_k),  s = sum(w_k sin(phase_k)) / sum(w_k).
// From sorted photons every photon weighs 1 and its phase is taken from its
// own time value; from a histogram cube the weights are the bin contents and
// bin k of n has the phase 2 pi h k / n. Results are laid out harmonic after
// harmonic: g[i * pixels + p] belongs to harmonics[i] and pixel p. A pixel
// whose weights add up to zero gets NaN (or a signed infinity when its
// coefficient sums are not zero).
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/status.h"

namespace nimbrel::flim {

// Refuses a period that is not positive and finite, an empty harmonic list
// and harmonics below 1.
Status CheckPhasorArguments(double period, const std::vector<int64_t>& harmonics);

// Refuses samples that are NaN or infinite.
template <typename T>
Status CheckFiniteSamples(const T* samples, uint64_t size);

// Phasors of the photons of each pixel of a FLIM sort; intensity[p] is the
// pixel's photon count. `counts` must have passed CheckCountsFitSorted. Runs
// in parallel over pixels.
void PhasorFromSorted(const int32_t* counts, uint64_t pixels, const uint16_t* sorted, double period,
                      const std::vector<int64_t>& harmonics, double* intensity, double* g,
                      double* s);

// Phasors of a cube of `pixels` decays of `bins` samples each, one decay after
// the other; mean[p] is the pixel's mean sample. T is any integer or floating
// sample type. Runs in parallel over pixels.
template <typename T>
void PhasorFromCube(const T* cube, uint64_t pixels, uint64_t bins,
                    const std::vector<int64_t>& harmonics, double* mean, double* g, double* s);

}  // namespace nimbrel::flim
