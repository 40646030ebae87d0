#include "lib/flim/phasor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace nimbrel::flim {

namespace {

constexpr double kPi = 3.141592653589793;

// Cosine and sine of the phases of the values 0 .. size - 1 at one harmonic,
// interleaved: a photon or a bin then costs one table read per coefficient.
// The phase of value k is k * (h * pi * 2 / period), the same rounding a
// linearly spaced phase grid of `period` steps gets.
std::vector<double> PhaseTable(uint64_t size, double period, int64_t harmonic) {
  std::vector<double> table(2 * size);
  const double step = static_cast<double>(harmonic) * kPi * 2.0 / period;
  for (uint64_t k = 0; k < size; ++k) {
    const double phase = static_cast<double>(k) * step;
    table[2 * k] = std::cos(phase);
    table[2 * k + 1] = std::sin(phase);
  }
  return table;
}

// The normalised coefficients; a zero total leaves NaN where the sum is zero
// and a signed infinity otherwise.
void Normalise(double total, double re, double im, double* g, double* s) {
  if (total != 0.0) {
    *g = re / total;
    *s = im / total;
    return;
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  *g = re == 0.0 ? std::nan("") : re * kInf;
  *s = im == 0.0 ? std::nan("") : im * kInf;
}

}  // namespace

Status CheckPhasorArguments(double period, const std::vector<int64_t>& harmonics) {
  if (!(period > 0.0) || !std::isfinite(period))
    return Status::InvalidArgument("The laser period must be positive and finite, not {0}", period);
  if (harmonics.empty()) return Status::InvalidArgument("No harmonic given");
  for (int64_t h : harmonics)
    if (h < 1) return Status::InvalidArgument("Harmonics start at 1, got {0}", h);
  return Status();
}

void PhasorFromSorted(const int32_t* counts, uint64_t pixels, const uint16_t* sorted,
                      double period, const std::vector<int64_t>& harmonics, double* intensity,
                      double* g, double* s) {
  // The largest time value is the last of some segment; the tables need to
  // reach only that far.
  std::vector<uint64_t> start(pixels + 1, 0);
  uint64_t values = 0;
  for (uint64_t p = 0; p < pixels; ++p) {
    start[p + 1] = start[p] + static_cast<uint64_t>(counts[p]);
    if (counts[p] > 0) values = std::max<uint64_t>(values, uint64_t{sorted[start[p + 1] - 1]} + 1);
  }
  std::vector<std::vector<double>> tables;
  for (int64_t h : harmonics) tables.push_back(PhaseTable(values, period, h));

  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, pixels, 256),
                    [&](const tbb::blocked_range<uint64_t>& range) {
    for (uint64_t p = range.begin(); p != range.end(); ++p) {
      const uint16_t* first = sorted + start[p];
      const uint16_t* last = sorted + start[p + 1];
      const double total = static_cast<double>(last - first);
      intensity[p] = total;
      for (size_t i = 0; i < harmonics.size(); ++i) {
        const double* table = tables[i].data();
        double re = 0.0, im = 0.0;
        for (const uint16_t* t = first; t != last; ++t) {
          re += table[2 * *t];
          im += table[2 * *t + 1];
        }
        Normalise(total, re, im, &g[i * pixels + p], &s[i * pixels + p]);
      }
    }
  });
}

template <typename T>
Status CheckFiniteSamples(const T* samples, uint64_t size) {
  if constexpr (std::is_floating_point_v<T>) {
    for (uint64_t i = 0; i < size; ++i)
      if (!std::isfinite(samples[i]))
        return Status::InvalidArgument("Decay sample {0} is {1}, not a finite number", i,
                                       static_cast<double>(samples[i]));
  }
  return Status();
}

template <typename T>
void PhasorFromCube(const T* cube, uint64_t pixels, uint64_t bins,
                    const std::vector<int64_t>& harmonics, double* mean, double* g, double* s) {
  std::vector<std::vector<double>> tables;
  for (int64_t h : harmonics) tables.push_back(PhaseTable(bins, static_cast<double>(bins), h));

  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, pixels, 64),
                    [&](const tbb::blocked_range<uint64_t>& range) {
    for (uint64_t p = range.begin(); p != range.end(); ++p) {
      const T* decay = cube + p * bins;
      double total = 0.0;
      for (size_t i = 0; i < harmonics.size(); ++i) {
        const double* table = tables[i].data();
        double dc = 0.0, re = 0.0, im = 0.0;
        for (uint64_t k = 0; k < bins; ++k) {
          const double sample = static_cast<double>(decay[k]);
          dc += sample;
          re += sample * table[2 * k];
          im += sample * table[2 * k + 1];
        }
        total = dc;
        Normalise(dc, re, im, &g[i * pixels + p], &s[i * pixels + p]);
      }
      mean[p] = total != 0.0 ? total / static_cast<double>(bins) : total;
    }
  });
}

#define NIMBREL_PHASOR_FROM_CUBE(T)                                                          \
  template Status CheckFiniteSamples<T>(const T*, uint64_t);                                 \
  template void PhasorFromCube<T>(const T*, uint64_t, uint64_t, const std::vector<int64_t>&, \
                                  double*, double*, double*);
NIMBREL_PHASOR_FROM_CUBE(int8_t)
NIMBREL_PHASOR_FROM_CUBE(uint8_t)
NIMBREL_PHASOR_FROM_CUBE(int16_t)
NIMBREL_PHASOR_FROM_CUBE(uint16_t)
NIMBREL_PHASOR_FROM_CUBE(int32_t)
NIMBREL_PHASOR_FROM_CUBE(uint32_t)
NIMBREL_PHASOR_FROM_CUBE(int64_t)
NIMBREL_PHASOR_FROM_CUBE(uint64_t)
NIMBREL_PHASOR_FROM_CUBE(float)
NIMBREL_PHASOR_FROM_CUBE(double)
#undef NIMBREL_PHASOR_FROM_CUBE

}  // namespace nimbrel::flim
