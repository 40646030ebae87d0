// The unit-area single-exponential decay behind an instrument response, per
// time bin, and its derivative in the lifetime.
//
// Element i belongs to the bin [i, i + 1); times are in bins. The response is
// either a Gaussian, convolved exactly (the masses equal GaussianDecay's), or
// measured samples, convolved by Convolve with the samples scaled to unit
// sum. What depends only on the response is worked out once in the
// constructor, so one model serves every pixel of a fit, from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrel::flim {

class DecayModel {
 public:
  // A Gaussian response of mean `centre` and full width at half maximum
  // `fwhm` (positive) over `bins` bins.
  static DecayModel Gaussian(uint64_t bins, double centre, double fwhm);

  // A measured response: samples (finite, non-negative, with a positive sum)
  // moved later by `shift` bins.
  static DecayModel Measured(uint64_t bins, std::vector<double> samples, double shift);

  uint64_t bins() const { return bins_; }

  // The mean and standard deviation of the response, in bins: where the
  // decay starts and how wide its rise is, for the initial estimate.
  double response_mean() const { return response_mean_; }
  double response_width() const { return response_width_; }

  // The mass of each bin of the decay of lifetime `tau`, and when
  // `derivative` is not null the derivative of each mass in tau.
  void Evaluate(double tau, double* mass, double* derivative) const;

 private:
  DecayModel() = default;
  void EvaluateGaussian(double tau, double* mass, double* derivative) const;
  void EvaluateMeasured(double tau, double* mass, double* derivative) const;

  uint64_t bins_ = 0;
  double response_mean_ = 0.0;
  double response_width_ = 0.0;
  // Gaussian response: sigma and, per bin edge k (k = 0 .. bins), the
  // distance k - centre, the normal distribution function and the normal
  // density at the edge's standard score.
  double sigma_ = 0.0;
  std::vector<double> edge_offset_, edge_cdf_, edge_pdf_;
  // Measured response.
  std::vector<double> samples_;
  double shift_ = 0.0;
};

}  // namespace nimbrel::flim
