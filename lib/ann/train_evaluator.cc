#include "lib/ann/train_evaluator.h"

#include <algorithm>

#include "lib/ann/activation.h"

namespace nimbrel::ann {
namespace {

using Matrix = TrainEvaluator::Matrix;
using ConstMatrixMap = Eigen::Map<const Matrix>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXd>;

Eigen::Index Index(size_t value) { return static_cast<Eigen::Index>(value); }

}  // namespace

TrainEvaluator::TrainEvaluator(const std::vector<size_t>& layers, const double* inputs,
                               const double* targets, size_t n)
    : num_samples_(n) {
  Init(layers, inputs, targets);
}

void TrainEvaluator::Init(const std::vector<size_t>& layers, const double* inputs,
                          const double* targets) {
  sizes_ = WithOutputLayer(layers);
  offsets_ = FlatWeightOffsets(sizes_);
  num_weights_ = offsets_.empty() ? 0 : offsets_.back().weights + sizes_[sizes_.size() - 2];
  const Eigen::Index n = Index(num_samples_);
  targets_ = ConstMatrixMap(targets, 1, n);
  inputs_ = ConstMatrixMap(inputs, Index(sizes_[0]), n);
}

void TrainEvaluator::EvaluateImpl(const double* weights, double* residuals, bool subtract_targets,
                                  double* jacobian) const {
  const size_t transitions = offsets_.size();
  const Eigen::Index n = Index(num_samples_);
  auto layer_weights = [&](size_t k) {
    return ConstMatrixMap(weights + offsets_[k].weights, Index(sizes_[k + 1]), Index(sizes_[k]));
  };

  // Forward pass, keeping every layer's activations for the backward pass.
  // activations[k] is the input of transition k; activations[0] is unused
  // because that input is inputs_ itself.
  std::vector<Matrix> activations(transitions + 1);
  auto layer_input = [&](size_t k) -> const Matrix& { return k == 0 ? inputs_ : activations[k]; };
  for (size_t k = 0; k < transitions; ++k) {
    Matrix& out = activations[k + 1];
    out.noalias() = layer_weights(k) * layer_input(k);
    out.colwise() += ConstVectorMap(weights + offsets_[k].bias, Index(sizes_[k + 1]));
    if (k + 1 < transitions) TanhInPlace(out.data(), out.size());
  }

  Eigen::Map<Eigen::RowVectorXd> residual_row(residuals, n);
  residual_row = activations[transitions].row(0);
  if (subtract_targets) residual_row -= targets_.row(0);
  if (jacobian == nullptr) return;

  // Backward pass: deltas[k] is the derivative of the output with respect to
  // the pre-activation of transition k's outputs, one column per sample,
  // which is also the bias block of the Jacobian for that transition.
  std::vector<Matrix> deltas(transitions);
  deltas[transitions - 1] = Matrix::Ones(1, n);
  for (size_t k = transitions - 1; k > 0; --k) {
    Matrix previous = layer_weights(k).transpose() * deltas[k];
    previous.array() *= 1.0 - layer_input(k).array().square();
    deltas[k - 1].swap(previous);
  }

  // The Jacobian is filled one row (sample) at a time, so that it is
  // written front to back once instead of column by column across rows
  // far apart; the weight block of transition k holds the outer product of
  // its delta and its input, column-major like the weights.
  for (Eigen::Index i = 0; i < n; ++i) {
    double* row = jacobian + static_cast<size_t>(i) * num_weights_;
    for (size_t k = 0; k < transitions; ++k) {
      const Eigen::Index rows = Index(sizes_[k + 1]);
      const double* delta = deltas[k].col(i).data();
      std::copy(delta, delta + rows, row + offsets_[k].bias);
      const Matrix& source = layer_input(k);
      double* weights_block = row + offsets_[k].weights;
      for (Eigen::Index j = 0; j < source.rows(); ++j) {
        const double value = source(j, i);
        for (Eigen::Index r = 0; r < rows; ++r) weights_block[j * rows + r] = delta[r] * value;
      }
    }
  }
}

}  // namespace nimbrel::ann
