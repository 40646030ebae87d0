#include "lib/ann/train_evaluator.h"

#include "lib/ann/activation.h"

namespace nimbrel::ann {
namespace {

using Matrix = TrainEvaluator::Matrix;
using ConstMatrixMap = Eigen::Map<const Matrix>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXd>;
// A block of columns of the row-major Jacobian, seen transposed: one row per
// weight, one column per sample, consecutive samples P values apart.
using JacobianColumns = Eigen::Map<Matrix, 0, Eigen::OuterStride<>>;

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
  num_weights_ = offsets_.empty() ? 0
                                  : offsets_.back().weights + sizes_[sizes_.size() - 2];
  const Eigen::Index n = Index(num_samples_);
  targets_ = ConstMatrixMap(targets, 1, n);
  inputs_ = ConstMatrixMap(inputs, Index(sizes_[0]), n);
}

void TrainEvaluator::EvaluateImpl(const double* weights, double* residuals,
                                  bool subtract_targets, double* jacobian) const {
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

  // Backward pass: delta is the derivative of the output with respect to the
  // pre-activation of transition k's outputs, which is also the bias block
  // of the Jacobian for that transition.
  const Eigen::OuterStride<> row_stride(Index(num_weights_));
  Matrix delta = Matrix::Ones(1, n);
  for (size_t k = transitions; k-- > 0;) {
    const Eigen::Index rows = Index(sizes_[k + 1]);
    JacobianColumns(jacobian + offsets_[k].bias, rows, n, row_stride) = delta;
    const Matrix& source = layer_input(k);
    for (Eigen::Index j = 0; j < source.rows(); ++j) {
      JacobianColumns(jacobian + offsets_[k].weights + j * rows, rows, n, row_stride) =
          delta.array().rowwise() * source.row(j).array();
    }
    if (k > 0) {
      Matrix previous = layer_weights(k).transpose() * delta;
      previous.array() *= 1.0 - source.array().square();
      delta.swap(previous);
    }
  }
}

}  // namespace nimbrel::ann
