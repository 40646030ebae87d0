// Fit of one decay histogram: one or two exponential components behind the
// instrument response of a DecayModel, plus a constant background per bin.
//
// The model of bin i is  sum_c amplitude_c * D_i(lifetime_c) + background,
// with D the unit-area decay of DecayModel::Evaluate, so an amplitude is the
// number of photons its component puts into (and beyond) the histogram. The
// fit starts from a rapid lifetime determination and refines all parameters
// by a damped Gauss-Newton (Levenberg-Marquardt) iteration that keeps
// lifetimes, amplitudes and the background non-negative.
#pragma once

#include <cstdint>

#include "lib/flim/decay_model.h"

namespace nimbrel::flim {

enum class Estimator {
  // Minimises the Poisson deviance 2 sum(m - y + y ln(y / m)): unbiased down
  // to a few photons per pixel.
  kPoissonLikelihood,
  // Minimises sum((y - m)^2 / max(y, 1)), the classic weighted least squares.
  kWeightedLeastSquares,
};

enum class FitStatus : int8_t {
  kConverged = 0,
  kSkipped = 1,        // fewer photons than FitOptions::min_photons
  kMaxIterations = 2,  // stopped early; the values are the last iterate
  kFailed = 3,         // the cost is not finite at the start
};

struct FitOptions {
  int components = 1;  // 1 or 2
  Estimator estimator = Estimator::kPoissonLikelihood;
  double min_photons = 10.0;
  int max_iterations = 100;
};

struct DecayFit {
  double lifetime[2];   // in bins; ascending for two components
  double amplitude[2];  // photons
  double background;    // photons per bin
  // The final cost per degree of freedom (bins less parameters): the reduced
  // deviance for the likelihood, the reduced chi-square for least squares.
  double goodness;
  int32_t iterations;
  FitStatus status;
};

// Fits `histogram` (model.bins() non-negative values). Skipped and failed
// fits carry NaN values.
DecayFit FitDecay(const DecayModel& model, const FitOptions& options, const double* histogram);

}  // namespace nimbrel::flim
