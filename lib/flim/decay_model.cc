#include "lib/flim/decay_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "lib/flim/model_curves.h"

namespace nimbrel::flim {

namespace {

constexpr double kInvSqrtTwoPi = 0.3989422804014327;
constexpr double kInvSqrtPi = 0.5641895835477563;
// Below this standard score the normal distribution function, and with it
// the decay's distribution function, is under 1e-19: nothing has arrived.
constexpr double kNothingYet = -9.0;
// Above this standard score the normal distribution function is 1 in double
// precision.
constexpr double kAllArrived = 8.3;
// Relative step of the lifetime for the finite-difference derivative of the
// measured-response curve.
constexpr double kRelativeStep = 1e-4;

// The scaled complementary error function e^(x^2) erfc(x) for x >= 0. Past
// 26 the product under- and overflows, and the asymptotic series is exact to
// double precision.
double Erfcx(double x) {
  if (x < 26.0) return std::exp(x * x) * std::erfc(x);
  const double r = 1.0 / (x * x);
  return kInvSqrtPi / x * (1.0 - r * (0.5 - r * (0.75 - r * 1.875)));
}

}  // namespace

DecayModel DecayModel::Gaussian(uint64_t bins, double centre, double fwhm) {
  DecayModel model;
  model.bins_ = bins;
  model.sigma_ = fwhm * kFwhmToSigma;
  model.response_mean_ = centre;
  model.response_width_ = model.sigma_;
  model.edge_offset_.resize(bins + 1);
  model.edge_cdf_.resize(bins + 1);
  model.edge_pdf_.resize(bins + 1);
  for (uint64_t k = 0; k <= bins; ++k) {
    const double offset = static_cast<double>(k) - centre;
    const double z = offset / model.sigma_;
    model.edge_offset_[k] = offset;
    model.edge_cdf_[k] = 0.5 * std::erfc(-z * kSqrtHalf);
    model.edge_pdf_[k] = kInvSqrtTwoPi * std::exp(-0.5 * z * z);
  }
  return model;
}

DecayModel DecayModel::Measured(uint64_t bins, std::vector<double> samples, double shift) {
  DecayModel model;
  model.bins_ = bins;
  double total = 0.0;
  for (double v : samples) total += v;
  double mean = 0.0;
  for (double& v : samples) v /= total;
  for (size_t k = 0; k < samples.size(); ++k) mean += samples[k] * static_cast<double>(k);
  double variance = 0.0;
  for (size_t k = 0; k < samples.size(); ++k)
    variance += samples[k] * (static_cast<double>(k) - mean) * (static_cast<double>(k) - mean);
  model.response_mean_ = mean + shift + 0.5;
  model.response_width_ = std::max(std::sqrt(variance), 0.5);
  model.samples_ = std::move(samples);
  model.shift_ = shift;
  return model;
}

void DecayModel::Evaluate(double tau, double* mass, double* derivative) const {
  if (samples_.empty())
    EvaluateGaussian(tau, mass, derivative);
  else
    EvaluateMeasured(tau, mass, derivative);
}

// The decay's distribution function at time d after the Gaussian's mean is
//   F = Phi(z) - G,  G = e^(a^2/2 - d/tau) Phi(z - a),  z = d / sigma, a = sigma / tau,
// and the mass of a bin the difference of F at its edges. Phi(z) and the
// density phi(z) depend on the response alone. Left of the mean G is written
// as phi(z) sqrt(2 pi) erfcx((a - z) / sqrt 2) / 2, whose factors neither
// overflow nor vanish; the lifetime derivative of G is
//   G (d / tau^2 - sigma^2 / tau^3) + phi(z) sigma / tau^2.
void DecayModel::EvaluateGaussian(double tau, double* mass, double* derivative) const {
  const double sigma = sigma_;
  const double a = sigma / tau;
  const double half_a2 = 0.5 * a * a;
  const double inv_tau = 1.0 / tau;
  const double ratio = std::exp(-inv_tau);
  const double d_linear = inv_tau * inv_tau;
  const double d_constant = sigma * sigma * inv_tau * inv_tau * inv_tau;
  const double d_pdf = sigma * inv_tau * inv_tau;
  constexpr double kSqrtTwoPiHalf = 1.2533141373155003;  // sqrt(2 pi) / 2

  double previous_g = 0.0, previous_dg = 0.0;
  double saturated = -1.0;  // G at the previous edge once Phi(z - a) is 1
  for (uint64_t k = 0; k <= bins_; ++k) {
    const double d = edge_offset_[k];
    const double z = d / sigma;
    double g;
    if (z < kNothingYet) {
      g = 0.0;
    } else if (z < a) {
      g = kSqrtTwoPiHalf * edge_pdf_[k] * Erfcx((a - z) * kSqrtHalf);
    } else if (z - a < kAllArrived) {
      g = std::exp(half_a2 - d * inv_tau) * 0.5 * std::erfc((a - z) * kSqrtHalf);
    } else {
      g = saturated >= 0.0 ? saturated * ratio : std::exp(half_a2 - d * inv_tau);
      saturated = g;
    }
    const double dg = g * (d * d_linear - d_constant) + edge_pdf_[k] * d_pdf;
    if (k > 0) {
      const uint64_t i = k - 1;
      const double m = (edge_cdf_[k] - edge_cdf_[i]) - (g - previous_g);
      mass[i] = m > 0.0 ? m : 0.0;
      if (derivative) derivative[i] = previous_dg - dg;
    }
    previous_g = g;
    previous_dg = dg;
  }
}

void DecayModel::EvaluateMeasured(double tau, double* mass, double* derivative) const {
  Convolve(samples_.data(), samples_.size(), shift_, tau, 0.0, bins_, mass);
  if (!derivative) return;
  thread_local std::vector<double> lower;
  lower.resize(bins_);
  const double step = tau * kRelativeStep;
  Convolve(samples_.data(), samples_.size(), shift_, tau + step, 0.0, bins_, derivative);
  Convolve(samples_.data(), samples_.size(), shift_, tau - step, 0.0, bins_, lower.data());
  const double scale = 0.5 / step;
  for (uint64_t i = 0; i < bins_; ++i) derivative[i] = (derivative[i] - lower[i]) * scale;
}

}  // namespace nimbrel::flim
