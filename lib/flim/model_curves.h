// Lifetime model curves on a grid of unit-width time bins.
//
// Element i of every curve belongs to the bin [i, i + 1); all times (shift,
// centre, width, lifetime) are in bins. The arithmetic is written out with
// its grouping and fused steps on purpose: the curves are compared bit for
// bit between runs and machines, so no term may be regrouped.
#pragma once

#include <cstdint>

namespace nimbrel::flim {

// 1 / (2 sqrt(2 ln 2)): turns a full width at half maximum into a sigma.
// Shared with the fitted decay model, whose masses must equal these curves'.
inline constexpr double kFwhmToSigma = 0.42466090014400953;
inline constexpr double kSqrtHalf = 0.7071067811865476;

// The measured IRF irf[0..m) moved later by `shift` and convolved with the
// decay e^(-t/tau), integrated over each bin. Above a c of 1e-10 the share
// c / tau of the area goes to the interpolated shifted IRF itself.
void Convolve(const double* irf, uint64_t m, double shift, double tau, double c, uint64_t n,
              double* out);

// The probability mass of a Gaussian (mean `centre`, full width at half
// maximum `fwhm`) in each bin.
void GaussianIrf(uint64_t n, double centre, double fwhm, double* out);

// The probability mass of the Gaussian of GaussianIrf convolved with the
// unit-area decay (1/tau) e^(-t/tau) in each bin.
void GaussianDecay(uint64_t n, double centre, double fwhm, double tau, double* out);

}  // namespace nimbrel::flim
