#include "lib/lls/robust_lls.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace nimbrel::lls {
namespace {

using Eigen::Index;

constexpr double kSqrtEpsilon = 1.4901161193847656e-8;  // 2^-26
constexpr double kPi = 3.141592653589793;
constexpr double kMaxLeverage = 0.9999;
constexpr double kMadToSigma = 0.6745;  // MAD of a unit normal
constexpr int kMaxPasses = 50;

// A weight function replaces every residual r_i by the square root of its
// weight, so that scaling the rows of A and y by it weights the squares.
using WeightFunction = std::function<void(double scale, Eigen::VectorXd* r)>;

// The tuning constants give 95% efficiency at the normal distribution.
constexpr double kBisquareC = 4.685;
constexpr double kAndrewsC = 1.339;
constexpr double kCauchyC = 2.385;
constexpr double kFairC = 1.4;
constexpr double kHuberC = 1.345;
constexpr double kLogisticC = 1.205;
constexpr double kTalwarC = 2.795;
constexpr double kWelschC = 2.985;

// u = r / (scale * c), with the reciprocal taken once per pass. An
// expression: each weight function below runs as one loop over r.
auto Scaled(double scale, double c, Eigen::VectorXd* r) { return r->array() * (1.0 / (scale * c)); }

void Bisquare(double scale, Eigen::VectorXd* r) {
  const auto u = Scaled(scale, kBisquareC, r);
  r->array() = (u.abs() < 1.0).select((1.0 - u.square()).square().sqrt(), 0.0);
}

void Andrews(double scale, Eigen::VectorXd* r) {
  // The floor keeps sin(a)/a away from 0/0; it rounds to a weight of 1.
  const auto a = Scaled(scale, kAndrewsC, r).abs().max(kSqrtEpsilon);
  r->array() = (a < kPi).select((a.sin() / a).sqrt(), 0.0);
}

void Cauchy(double scale, Eigen::VectorXd* r) {
  const auto u = Scaled(scale, kCauchyC, r);
  r->array() = (1.0 / (1.0 + u.square())).sqrt();
}

void Fair(double scale, Eigen::VectorXd* r) {
  const auto u = Scaled(scale, kFairC, r);
  r->array() = (1.0 / (1.0 + u.abs())).sqrt();
}

void Huber(double scale, Eigen::VectorXd* r) {
  const auto u = Scaled(scale, kHuberC, r);
  r->array() = 1.0 / u.abs().max(1.0).sqrt();
}

void Logistic(double scale, Eigen::VectorXd* r) {
  const auto a = Scaled(scale, kLogisticC, r).abs().max(kSqrtEpsilon);
  r->array() = (a.tanh() / a).sqrt();
}

void Talwar(double scale, Eigen::VectorXd* r) {
  const auto u = Scaled(scale, kTalwarC, r);
  r->array() = (u.abs() < 1.0).cast<double>();
}

void Welsch(double scale, Eigen::VectorXd* r) {
  const auto u = Scaled(scale, kWelschC, r);
  r->array() = (-0.5 * u.square()).exp();
}

WeightFunction SelectWeightFunction(WeightFuntion weight) {
  switch (weight) {
    case ANDREWS:
      return Andrews;
    case CAUCHY:
      return Cauchy;
    case FAIR:
      return Fair;
    case HUBER:
      return Huber;
    case LOGISTIC:
      return Logistic;
    case TALWAR:
      return Talwar;
    case WELSCH:
      return Welsch;
    default:
      return Bisquare;
  }
}

// Median of the n - p + 1 largest |r|, the p smallest residuals being the
// ones a fit with p unknowns can always drive to zero. Reorders `abs_r`.
double MedianOfLargest(Eigen::VectorXd* abs_r, Index p) {
  // NaN has no place in an ordering; selecting with it is undefined.
  if (abs_r->hasNaN()) return std::numeric_limits<double>::quiet_NaN();
  const Index n = abs_r->size();
  const Index mid = p + (n - p) / 2;
  double* a = abs_r->data();
  if ((n - p) % 2 == 1) {
    std::nth_element(a, a + mid, a + n);
    const double below = *std::max_element(a, a + mid);
    return (below + a[mid]) * 0.5;
  }
  std::nth_element(a, a + mid - 1, a + n);
  return a[mid - 1];
}

void RequireSolvableProblem(const Eigen::MatrixXd& A) {
  const Index n = A.rows(), p = A.cols();
  if (n < 2)
    throw std::invalid_argument(
        fmt::format("A robust fit needs at least 2 observations, but A has {0} row(s)", n));
  if (n < p)
    throw std::invalid_argument(fmt::format(
        "A robust fit needs at least as many observations as unknowns, but A is {0} x {1}", n, p));
  if (!A.allFinite()) throw std::invalid_argument("A contains values that are not finite");
}

// Factored in place: the weighted copy of A is not needed afterwards.
using WeightedQR = Eigen::ColPivHouseholderQR<Eigen::Ref<Eigen::MatrixXd>>;

// The basic least-squares solution that WeightedQR::solve gives (unknowns
// beyond the numerical rank are 0), with Qᵀ applied to `c` in place, one
// reflector at a time: the general solve goes through matrix kernels that
// cost more than the factorisation itself for a single right-hand side.
void SolveFactored(const WeightedQR& qr, Eigen::VectorXd* c, Eigen::VectorXd* x) {
  const auto& packed = qr.matrixQR();
  const Index n = packed.rows(), rank = qr.nonzeroPivots();
  for (Index k = 0; k < rank; ++k) {
    const auto essential = packed.col(k).tail(n - k - 1);
    auto below = c->tail(n - k - 1);
    const double t = qr.hCoeffs()(k) * ((*c)(k) + essential.dot(below));
    (*c)(k) -= t;
    below -= t * essential;
  }
  packed.topLeftCorner(rank, rank).triangularView<Eigen::Upper>().solveInPlace(c->head(rank));
  x->setZero(packed.cols());
  for (Index i = 0; i < rank; ++i) (*x)(qr.colsPermutation().indices()(i)) = (*c)(i);
}

// Fits one right-hand side at a time against a fixed A. Everything that
// depends on A alone (its factorisation and the leverage adjustment) is
// computed once and shared by all columns; the work vectors are reused.
class RobustColumnSolver {
 public:
  RobustColumnSolver(const Eigen::MatrixXd& A, WeightFuntion weight)
      : A_(A), qr_(A), weigh_(SelectWeightFunction(weight)) {
    const Index p = A.cols();
    // With A·P = Q·R, (A·P)·R⁻¹ = Q and the leverages are its squared row
    // norms. R is used whole, so a rank-deficient A gives non-finite
    // leverages, which the cap below turns into the largest adjustment.
    const Eigen::MatrixXd T =
        qr_.matrixQR().topRows(p).triangularView<Eigen::Upper>().toDenseMatrix();
    const Eigen::MatrixXd E = (A * qr_.colsPermutation()) * T.inverse();
    const Eigen::ArrayXd h = E.rowwise().squaredNorm().array();
    adjust_ = 1.0 / (1.0 - h.unaryExpr([](double v) {
                      return v < kMaxLeverage ? v : kMaxLeverage;  // NaN too
                    })).sqrt();
  }

  Eigen::VectorXd Solve(const Eigen::VectorXd& y) {
    const Index n = A_.rows();
    // A missing or infinite value leaves no scale to weigh by; the weights
    // would all drop to 0 and fake a fit of 0.
    if (!y.allFinite())
      return Eigen::VectorXd::Constant(A_.cols(), std::numeric_limits<double>::quiet_NaN());
    const double mean = y.mean();
    const double sd = std::sqrt((y.array() - mean).square().sum() / double(n - 1));
    double tiny = 1e-6 * sd;
    if (tiny == 0.0) tiny = 1.0;

    Eigen::VectorXd x = qr_.solve(y);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      r_ = y;
      r_.noalias() -= A_ * x;
      r_.array() *= adjust_;
      abs_r_ = r_.cwiseAbs();
      const double sigma = MedianOfLargest(&abs_r_, A_.cols()) / kMadToSigma;
      weigh_(tiny < sigma ? sigma : tiny, &r_);  // r_ now holds √w

      const Eigen::VectorXd previous = x;
      weighted_A_.noalias() = r_.asDiagonal() * A_;
      weighted_y_ = r_.cwiseProduct(y);
      const WeightedQR weighted_qr(weighted_A_);
      SolveFactored(weighted_qr, &weighted_y_, &x);

      const bool changed = ((x - previous).array().abs() >
                            kSqrtEpsilon * x.array().abs().max(previous.array().abs()))
                               .any();
      if (!changed) break;
    }
    return x;
  }

 private:
  const Eigen::MatrixXd& A_;
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr_;
  const WeightFunction weigh_;
  Eigen::ArrayXd adjust_;
  // Work space reused by every pass.
  Eigen::VectorXd r_, abs_r_, weighted_y_;
  Eigen::MatrixXd weighted_A_;
};

}  // namespace

Eigen::MatrixXd SolveRobust(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B,
                            WeightFuntion weight) {
  const Index n = A.rows(), p = A.cols(), k = B.cols();
  // No right-hand side asks for nothing: there is nothing to check either.
  if (k == 0) return Eigen::MatrixXd(p, 0);
  if (k == 1) {
    if (B.rows() != n || p <= 0) return Eigen::MatrixXd(0, 1);
    RequireSolvableProblem(A);
    return RobustColumnSolver(A, weight).Solve(B.col(0));
  }
  // Several columns have nowhere to put an empty per-column result.
  if (B.rows() != n)
    throw std::invalid_argument(
        fmt::format("B has {0} rows but A has {1}: every column of B needs one value per row of A",
                    B.rows(), n));
  Eigen::MatrixXd X(p, k);
  if (p <= 0) return X;
  RequireSolvableProblem(A);
  RobustColumnSolver solver(A, weight);
  for (Index i = 0; i < k; ++i) {
    const Eigen::VectorXd y = B.col(i);
    X.col(i) = solver.Solve(y);
  }
  return X;
}

}  // namespace nimbrel::lls
