// TrainEvaluator: the network seen from training, for one block of samples.
// It gives the residuals (outputs minus targets) for a flat weight vector and
// their Jacobian by back-propagation, written straight into a row-major
// n x P buffer such as the one the solver hands to a cost function.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "lib/ann/weight_layout.h"

namespace nimbrel::ann {

class TrainEvaluator {
 public:
  using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;

  // `inputs` holds n samples one after the other (layers[0] values each),
  // `targets` n values; both are copied. The layer sizes must give a weight
  // count FlatWeightCount accepts.
  TrainEvaluator(const std::vector<size_t>& layers, const double* inputs, const double* targets,
                 size_t n);

  size_t num_samples() const { return num_samples_; }
  size_t num_weights() const { return num_weights_; }

  // Writes the n residuals (network output, minus the target when
  // `subtract_targets`) and, unless `jacobian` is null, every entry of the
  // n x P Jacobian in row-major order (row i belongs to sample i).
  void EvaluateImpl(const double* weights, double* residuals, bool subtract_targets,
                    double* jacobian) const;

 private:
  void Init(const std::vector<size_t>& layers, const double* inputs, const double* targets);

  size_t num_samples_;
  size_t num_weights_ = 0;
  std::vector<size_t> sizes_;  // with the output layer appended
  Matrix targets_;             // 1 x n
  Matrix inputs_;              // s0 x n, one sample a column
  std::vector<TransitionOffsets> offsets_;
};

}  // namespace nimbrel::ann
