// GenericEvaluator: a small fully connected network with tanh hidden layers
// and one linear output, evaluated on many samples at once.
//
//   GenericEvaluator<double> net({3, 5});   // 3 inputs, 5 hidden units
//   net.set_weights(flat.data());           // flat.size() == net.num_weights()
//   Matrix y = net.Evaluate(x);             // x: 3 x n, one sample a column
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "lib/ann/activation.h"
#include "lib/ann/weight_layout.h"

namespace nimbrel::ann {

template <typename T>
class GenericEvaluator {
 public:
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

  // `layers` lists the inputs and the hidden layers; the output is added.
  // The weights are left uninitialised until set_weights.
  explicit GenericEvaluator(std::vector<size_t> layers) : layers_(std::move(layers)) { Init(); }

  // Sizes of all layers, the appended output included.
  const std::vector<size_t>& layers() const { return layers_; }
  size_t num_inputs() const { return layers_.front(); }
  size_t num_weights() const;

  // Loads num_weights() values in the flat layout.
  void set_weights(const T* flat);
  // The weights in the flat layout.
  std::vector<T> weights() const;

  Matrix& weight_matrix(size_t k) { return weights_.at(k); }
  Vector& bias(size_t k) { return biases_.at(k); }
  const Matrix& weight_matrix(size_t k) const { return weights_.at(k); }
  const Vector& bias(size_t k) const { return biases_.at(k); }

  // x holds one sample per column (num_inputs() rows); the result is the
  // 1 x n row of outputs.
  template <typename Derived>
  Matrix Evaluate(const Eigen::MatrixBase<Derived>& x) const;

 private:
  void Init();

  std::vector<size_t> layers_;
  std::vector<Matrix> weights_;
  std::vector<Vector> biases_;
};

template <typename T>
void GenericEvaluator<T>::Init() {
  layers_.push_back(1);
  for (size_t k = 0; k + 1 < layers_.size(); ++k) {
    weights_.emplace_back(static_cast<Eigen::Index>(layers_[k + 1]),
                          static_cast<Eigen::Index>(layers_[k]));
    biases_.emplace_back(static_cast<Eigen::Index>(layers_[k + 1]));
  }
}

template <typename T>
size_t GenericEvaluator<T>::num_weights() const {
  size_t total = 0;
  for (size_t k = 0; k < weights_.size(); ++k) total += biases_[k].size() + weights_[k].size();
  return total;
}

template <typename T>
void GenericEvaluator<T>::set_weights(const T* flat) {
  for (size_t k = 0; k < weights_.size(); ++k) {
    biases_[k] = Eigen::Map<const Vector>(flat, biases_[k].size());
    flat += biases_[k].size();
    weights_[k] = Eigen::Map<const Matrix>(flat, weights_[k].rows(), weights_[k].cols());
    flat += weights_[k].size();
  }
}

template <typename T>
std::vector<T> GenericEvaluator<T>::weights() const {
  std::vector<T> flat(num_weights());
  T* out = flat.data();
  for (size_t k = 0; k < weights_.size(); ++k) {
    Eigen::Map<Vector>(out, biases_[k].size()) = biases_[k];
    out += biases_[k].size();
    Eigen::Map<Matrix>(out, weights_[k].rows(), weights_[k].cols()) = weights_[k];
    out += weights_[k].size();
  }
  return flat;
}

template <typename T>
template <typename Derived>
typename GenericEvaluator<T>::Matrix GenericEvaluator<T>::Evaluate(
    const Eigen::MatrixBase<Derived>& x) const {
  if (static_cast<size_t>(x.rows()) != num_inputs())
    throw std::invalid_argument("GenericEvaluator: input rows differ from the number of inputs");
  Matrix values = x;
  for (size_t k = 0; k < weights_.size(); ++k) {
    Matrix next = weights_[k] * values;
    next.colwise() += biases_[k];
    if (k + 1 < weights_.size()) TanhInPlace(next.data(), next.size());
    values.swap(next);
  }
  return values;
}

}  // namespace nimbrel::ann
