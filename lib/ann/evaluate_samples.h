// Runs a network over many packed samples, a block at a time, so that each
// layer is a small matrix-matrix product whose working set stays in cache.
// Runs of blocks are spread over the task scheduler's threads; the blocks
// are the same whatever the thread count, so the outputs are too.
#pragma once

#include <algorithm>
#include <cstddef>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "lib/ann/generic_evaluator.h"

namespace nimbrel::ann {

inline constexpr size_t kSamplesPerBlock = 64;
// Blocks per task at least: a task then evaluates thousands of samples,
// far more than it costs to schedule.
inline constexpr size_t kMinBlocksPerTask = 16;

// `data` holds n samples one after the other, net.num_inputs() values each,
// converted to T while being copied into the block; `out` receives n outputs.
template <typename T, typename Input>
void EvaluateSamples(const GenericEvaluator<T>& net, const Input* data, size_t n, T* out) {
  using Matrix = typename GenericEvaluator<T>::Matrix;
  using InputMatrix = Eigen::Matrix<Input, Eigen::Dynamic, Eigen::Dynamic>;
  if (n == 0) return;
  const auto inputs = static_cast<Eigen::Index>(net.num_inputs());
  const size_t blocks = (n + kSamplesPerBlock - 1) / kSamplesPerBlock;
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, blocks, kMinBlocksPerTask),
      [&](const tbb::blocked_range<size_t>& range) {
        Matrix block(inputs, static_cast<Eigen::Index>(std::min(n, kSamplesPerBlock)));
        for (size_t b = range.begin(); b != range.end(); ++b) {
          const size_t first = b * kSamplesPerBlock;
          const auto count = static_cast<Eigen::Index>(std::min(kSamplesPerBlock, n - first));
          auto columns = block.leftCols(count);
          const Input* source = data + first * net.num_inputs();
          columns = Eigen::Map<const InputMatrix>(source, inputs, count).template cast<T>();
          const Matrix outputs = net.Evaluate(columns);
          std::copy(outputs.data(), outputs.data() + count, out + first);
        }
      });
}

}  // namespace nimbrel::ann
