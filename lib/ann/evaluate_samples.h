// Runs a network over many packed samples, a block at a time, so that each
// layer is a small matrix-matrix product whose working set stays in cache.
#pragma once

#include <algorithm>
#include <cstddef>

#include <Eigen/Core>

#include "lib/ann/generic_evaluator.h"

namespace nimbrel::ann {

inline constexpr size_t kSamplesPerBlock = 64;

// `data` holds n samples one after the other, net.num_inputs() values each,
// converted to T while being copied into the block; `out` receives n outputs.
template <typename T, typename Input>
void EvaluateSamples(const GenericEvaluator<T>& net, const Input* data, size_t n, T* out) {
  using Matrix = typename GenericEvaluator<T>::Matrix;
  using InputMatrix = Eigen::Matrix<Input, Eigen::Dynamic, Eigen::Dynamic>;
  if (n == 0) return;
  const auto inputs = static_cast<Eigen::Index>(net.num_inputs());
  Matrix block(inputs, static_cast<Eigen::Index>(std::min(n, kSamplesPerBlock)));
  for (size_t first = 0; first < n; first += kSamplesPerBlock) {
    const auto count = static_cast<Eigen::Index>(std::min(kSamplesPerBlock, n - first));
    auto columns = block.leftCols(count);
    const Input* source = data + first * net.num_inputs();
    columns = Eigen::Map<const InputMatrix>(source, inputs, count).template cast<T>();
    const Matrix outputs = net.Evaluate(columns);
    std::copy(outputs.data(), outputs.data() + count, out + first);
  }
}

}  // namespace nimbrel::ann
