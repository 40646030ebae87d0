#include "lib/flim/model_curves.h"

#include <cmath>

namespace nimbrel::flim {

namespace {

// At or below this weight the direct IRF term is left out altogether.
constexpr double kDirectTermThreshold = 1e-10;

// Whole-bin shifts beyond this move the IRF out of any grid; clamping keeps
// the bin arithmetic in range without changing the result.
constexpr double kMaxWholeShift = 4611686018427387904.0;  // 2^62

}  // namespace

void Convolve(const double* irf, uint64_t m, double shift, double tau, double c, uint64_t n,
              double* out) {
  const double whole = std::ceil(shift);
  const double x = shift - whole;  // in (-1, 0]
  const int64_t k =
      static_cast<int64_t>(std::fmax(-kMaxWholeShift, std::fmin(whole, kMaxWholeShift)));
  auto sample = [&](int64_t j) { return j >= 0 && static_cast<uint64_t>(j) < m ? irf[j] : 0.0; };

  const double o = std::exp((-1.0) / tau);
  const double t = std::exp(1.0 / tau);
  const double e = tau * (-2.0);
  const double g = (tau * tau) + (tau * tau);
  const double h = (tau + tau) * (tau + 1.0);
  const double d = t - 1.0;
  const double w = d * (x * x);
  const double b = e + ((((tau + tau) - 1.0) * t) - 1.0);

  // Weights of the IRF samples before, at and after the current bin; together
  // with the carried decay they integrate the convolution over one bin.
  const double w0 = o * (((h + t * (1.0 - g)) + x * (e * d + 2.0)) - w);
  const double wm = (o * 0.5) * (x * ((e - 3.0) + ((tau + tau) + 1.0) * t) +
                                 (tau * (t - 3.0) + (g * d + (w - 2.0))));
  const double wp = (o * 0.5) * (tau * b + (w + x * b));

  // Quadratic interpolation of the IRF at i - shift.
  const double lm = (x + 1.0) * (x * 0.5);
  const double l0 = 1.0 - (x * x);
  const double lp = (x * 0.5) * (x - 1.0);

  const bool direct_term = c > kDirectTermThreshold;
  const double direct_share = c / tau;
  const double decay_share = (tau - c) / tau;

  double u = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t j = static_cast<int64_t>(i) - k;
    const double f = sample(j - 1), gj = sample(j), hj = sample(j + 1);
    u = std::fma(u, o, wm * f + (w0 * gj + wp * hj));
    if (u < 0.0) u = 0.0;
    if (!direct_term) {
      out[i] = u;
      continue;
    }
    const double s = (lm * f + l0 * gj) + lp * hj;
    const double v = std::fma(direct_share, s, decay_share * u);
    out[i] = v < 0.0 ? 0.0 : v;
  }
}

void GaussianIrf(uint64_t n, double centre, double fwhm, double* out) {
  const double sigma = fwhm * kFwhmToSigma;
  const double r = kSqrtHalf / sigma;
  for (uint64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(i);
    out[i] = std::fabs((std::erf(r * (centre - v)) - std::erf(r * ((centre - 1.0) - v))) * 0.5);
  }
}

void GaussianDecay(uint64_t n, double centre, double fwhm, double tau, double* out) {
  const double big_e = std::exp(1.0 / tau);
  const double sigma = fwhm * kFwhmToSigma;
  const double r = kSqrtHalf / sigma;
  const double rt = kSqrtHalf / (sigma * tau);
  const double p = 0.5 / (tau * tau);
  const double s2 = sigma * sigma;
  const double a = s2 + centre * tau;
  for (uint64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(i);
    const double l = (1.0 - centre) + v;
    const double lower = std::erf(r * (v - centre)) * 0.5;
    const double upper = std::erf(r * l) * 0.5;
    const double q = std::exp(p * (s2 - (tau + tau) * l));
    const double r1 = big_e * std::erfc(rt * (a - tau * v));
    const double r2 = std::erfc(rt * (s2 + tau * ((centre - 1.0) - v)));
    out[i] = std::fabs(upper + (((q * 0.5) * (r1 - r2)) - lower));
  }
}

}  // namespace nimbrel::flim
