#include "lib/flim/lifetime_fit.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "lib/flim/rapid_lifetime.h"

namespace nimbrel::flim {

namespace {

constexpr int kMaxParameters = 5;
using Vector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxParameters, 1>;
using Matrix =
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kMaxParameters, kMaxParameters>;

constexpr double kMinLifetime = 0.05;     // bins; shorter decays sit inside one bin
constexpr double kMaxLifetimeBins = 1e4;  // times the histogram length
constexpr double kInitialDamping = 1e-3;
constexpr double kMaxDamping = 1e12;
constexpr double kRelativeDecrease = 1e-10;
// A start away from zero keeps the likelihood finite where photons precede
// the response.
constexpr double kMinStartBackground = 1e-3;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parameters: lifetime and amplitude of each component, then the background.
class Problem {
 public:
  Problem(const DecayModel& model, const FitOptions& options, const double* histogram)
      : model_(model),
        options_(options),
        y_(histogram),
        bins_(model.bins()),
        parameters_(2 * options.components + 1),
        curves_(2 * options.components * model.bins()),
        m_(model.bins()),
        slope_(model.bins()),
        weight_(model.bins()) {}

  int parameters() const { return parameters_; }

  // The bounds: lifetimes within [kMinLifetime, kMaxLifetimeBins * bins],
  // amplitudes and the background not negative.
  double Lower(int a) const { return a < parameters_ - 1 && a % 2 == 0 ? kMinLifetime : 0.0; }
  double Upper(int a) const {
    return a < parameters_ - 1 && a % 2 == 0 ? kMaxLifetimeBins * static_cast<double>(bins_)
                                             : std::numeric_limits<double>::infinity();
  }

  // Keeps a point inside the bounds.
  void Clamp(Vector* p) const {
    for (int a = 0; a < parameters_; ++a) (*p)[a] = std::clamp((*p)[a], Lower(a), Upper(a));
  }

  // Whether parameter a sits on a bound that the gradient pushes it against:
  // such a parameter stays fixed for the step, so the others take a full
  // step instead of creeping along the bound.
  bool Blocked(const Vector& p, const Vector& gradient, int a) const {
    return (p[a] <= Lower(a) && gradient[a] > 0.0) || (p[a] >= Upper(a) && gradient[a] < 0.0);
  }

  // The cost at p, and the Gauss-Newton approximations of its gradient and
  // curvature there. Infinite where the model cannot explain the data.
  double Evaluate(const Vector& p, Vector* gradient, Matrix* curvature) {
    const int components = options_.components;
    for (int c = 0; c < components; ++c) model_.Evaluate(p[2 * c], Curve(c), Derivative(c));
    std::fill(m_.begin(), m_.end(), p[parameters_ - 1]);
    for (int c = 0; c < components; ++c) {
      const double* curve = Curve(c);
      for (uint64_t i = 0; i < bins_; ++i) m_[i] += p[2 * c + 1] * curve[i];
    }

    // Per bin the cost's slope in the model value and the curvature weight;
    // the sums over parameters follow in a loop of their own.
    double cost = 0.0;
    if (options_.estimator == Estimator::kPoissonLikelihood) {
      for (uint64_t i = 0; i < bins_; ++i) {
        const double y = y_[i], m = m_[i];
        if (y > 0.0) {
          if (!(m > 0.0)) return std::numeric_limits<double>::infinity();
          cost += 2.0 * (m - y + y * std::log(y / m));
          slope_[i] = 2.0 * (1.0 - y / m);
          weight_[i] = 2.0 * y / (m * m);
        } else {
          cost += 2.0 * m;
          slope_[i] = 2.0;
          weight_[i] = 0.0;
        }
      }
    } else {
      for (uint64_t i = 0; i < bins_; ++i) {
        const double variance = std::max(y_[i], 1.0);
        const double r = y_[i] - m_[i];
        cost += r * r / variance;
        slope_[i] = -2.0 * r / variance;
        weight_[i] = 2.0 / variance;
      }
    }
    if (components == 1)
      Accumulate<1>(p, gradient, curvature);
    else
      Accumulate<2>(p, gradient, curvature);
    return cost;
  }

  double* Curve(int c) { return curves_.data() + 2 * c * bins_; }
  double* Derivative(int c) { return curves_.data() + (2 * c + 1) * bins_; }

 private:
  // Gradient and curvature from the per-bin slopes and weights; the number
  // of components is a constant here, so the sums unroll into registers.
  template <int kComponents>
  void Accumulate(const Vector& p, Vector* gradient, Matrix* curvature) {
    constexpr int kCount = 2 * kComponents + 1;
    double g[kCount] = {}, h[kCount][kCount] = {};
    const double* curve[kComponents];
    const double* derivative[kComponents];
    double amplitude[kComponents];
    for (int c = 0; c < kComponents; ++c) {
      curve[c] = Curve(c);
      derivative[c] = Derivative(c);
      amplitude[c] = p[2 * c + 1];
    }
    for (uint64_t i = 0; i < bins_; ++i) {
      double j[kCount];
      for (int c = 0; c < kComponents; ++c) {
        j[2 * c] = amplitude[c] * derivative[c][i];
        j[2 * c + 1] = curve[c][i];
      }
      j[kCount - 1] = 1.0;
      const double slope = slope_[i], weight = weight_[i];
      for (int a = 0; a < kCount; ++a) {
        g[a] += slope * j[a];
        for (int b = 0; b <= a; ++b) h[a][b] += weight * j[a] * j[b];
      }
    }
    gradient->resize(kCount);
    curvature->resize(kCount, kCount);
    for (int a = 0; a < kCount; ++a) {
      (*gradient)[a] = g[a];
      for (int b = 0; b <= a; ++b) (*curvature)(a, b) = (*curvature)(b, a) = h[a][b];
    }
  }

  const DecayModel& model_;
  const FitOptions& options_;
  const double* y_;
  const uint64_t bins_;
  const int parameters_;
  std::vector<double> curves_;  // per component: the curve, then its derivative
  std::vector<double> m_;       // the model per bin
  std::vector<double> slope_;   // d cost / d m per bin
  std::vector<double> weight_;  // the curvature weight per bin
};

DecayFit Unfitted(FitStatus status, int32_t iterations) {
  return {{kNaN, kNaN}, {kNaN, kNaN}, kNaN, kNaN, iterations, status};
}

// The start: the background before the rise, a two-gate lifetime on the tail
// and the amplitude that accounts for the remaining photons. Two components
// start a factor of two either side of the single lifetime.
Vector StartingPoint(const DecayModel& model, const FitOptions& options, const double* y,
                     double photons, Problem* problem) {
  const uint64_t bins = model.bins();
  const double mean = model.response_mean(), width = model.response_width();
  const double background = EarlyBackground(y, bins, mean - 4.0 * width);
  const double fallback = static_cast<double>(bins) / 4.0;
  const double tau =
      std::max(RapidLifetime(y, bins, mean + 3.0 * width, background, fallback), kMinLifetime);
  model.Evaluate(tau, problem->Curve(0), nullptr);
  double area = 0.0;
  for (uint64_t i = 0; i < bins; ++i) area += problem->Curve(0)[i];
  const double amplitude =
      std::max(photons - background * static_cast<double>(bins), 1.0) / std::max(area, 1e-12);

  Vector p(problem->parameters());
  if (options.components == 1) {
    p << tau, amplitude, 0.0;
  } else {
    p << 0.5 * tau, 0.5 * amplitude, 2.0 * tau, 0.5 * amplitude, 0.0;
  }
  p[problem->parameters() - 1] = std::max(background, kMinStartBackground);
  problem->Clamp(&p);
  return p;
}

}  // namespace

DecayFit FitDecay(const DecayModel& model, const FitOptions& options, const double* histogram) {
  const uint64_t bins = model.bins();
  double photons = 0.0;
  for (uint64_t i = 0; i < bins; ++i) photons += histogram[i];
  if (!(photons >= options.min_photons) || photons <= 0.0) return Unfitted(FitStatus::kSkipped, 0);

  Problem problem(model, options, histogram);
  const int n = problem.parameters();
  Vector p = StartingPoint(model, options, histogram, photons, &problem);
  Vector gradient(n), trial_gradient(n);
  Matrix curvature(n, n), trial_curvature(n, n);
  double cost = problem.Evaluate(p, &gradient, &curvature);
  if (!std::isfinite(cost)) return Unfitted(FitStatus::kFailed, 0);

  double damping = kInitialDamping;
  FitStatus status = FitStatus::kMaxIterations;
  int32_t iterations = 0;
  while (iterations < options.max_iterations) {
    ++iterations;
    Matrix damped = curvature;
    Vector slope = gradient;
    const double floor = 1e-12 * (1.0 + curvature.diagonal().maxCoeff());
    for (int a = 0; a < n; ++a) {
      damped(a, a) += damping * std::max(curvature(a, a), floor);
      if (!problem.Blocked(p, gradient, a)) continue;
      damped.row(a).setZero();
      damped.col(a).setZero();
      damped(a, a) = 1.0;
      slope[a] = 0.0;
    }
    Vector step = damped.ldlt().solve(-slope);
    Vector trial = p + step;
    problem.Clamp(&trial);
    const double trial_cost = step.allFinite()
                                  ? problem.Evaluate(trial, &trial_gradient, &trial_curvature)
                                  : std::numeric_limits<double>::infinity();
    if (std::isfinite(trial_cost) && trial_cost <= cost) {
      const double decrease = cost - trial_cost;
      p = trial;
      cost = trial_cost;
      std::swap(gradient, trial_gradient);
      std::swap(curvature, trial_curvature);
      damping = std::max(damping * 0.1, 1e-12);
      if (decrease <= kRelativeDecrease * (1.0 + cost)) {
        status = FitStatus::kConverged;
        break;
      }
    } else {
      damping *= 10.0;
      // No step however short lowers the cost: p is the minimum.
      if (damping > kMaxDamping) {
        status = FitStatus::kConverged;
        break;
      }
    }
  }

  DecayFit fit = Unfitted(status, iterations);
  for (int c = 0; c < options.components; ++c) {
    fit.lifetime[c] = p[2 * c];
    fit.amplitude[c] = p[2 * c + 1];
  }
  if (options.components == 2 && fit.lifetime[0] > fit.lifetime[1]) {
    std::swap(fit.lifetime[0], fit.lifetime[1]);
    std::swap(fit.amplitude[0], fit.amplitude[1]);
  }
  fit.background = p[n - 1];
  const double freedom = static_cast<double>(bins) - n;
  fit.goodness = freedom > 0.0 ? cost / freedom : kNaN;
  return fit;
}

}  // namespace nimbrel::flim
