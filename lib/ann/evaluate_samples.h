// Runs a network over many packed samples, a block at a time, with the
// samples of a block spread over vector lanes (lib/ann/forward_block.h) and
// the working set in cache. Runs of blocks are spread over the task
// scheduler's threads; every sample goes through the same operations
// whatever its block or thread, so the outputs do not depend on either.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "lib/ann/forward_block.h"
#include "lib/ann/generic_evaluator.h"

namespace nimbrel::ann {

inline constexpr size_t kSamplesPerBlock = 64;
static_assert(kSamplesPerBlock % kForwardBlockAlign == 0);
// Blocks per task at least: a task then evaluates thousands of samples,
// far more than it costs to schedule.
inline constexpr size_t kMinBlocksPerTask = 16;

// `data` holds n samples one after the other, net.num_inputs() values each,
// converted to T while being copied into the block; `out` receives n outputs.
template <typename T, typename Input>
void EvaluateSamples(const GenericEvaluator<T>& net, const Input* data, size_t n, T* out) {
  if (n == 0) return;
  const std::vector<size_t>& sizes = net.layers();
  std::vector<LayerView<T>> views;
  for (size_t k = 0; k + 1 < sizes.size(); ++k)
    views.push_back({net.weight_matrix(k).data(), net.bias(k).data(), sizes[k + 1], sizes[k]});
  const size_t widest = *std::max_element(sizes.begin(), sizes.end());
  const size_t inputs = net.num_inputs();
  const size_t blocks = (n + kSamplesPerBlock - 1) / kSamplesPerBlock;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, kMinBlocksPerTask),
                    [&](const tbb::blocked_range<size_t>& range) {
                      std::vector<T> first(widest * kSamplesPerBlock),
                          second(widest * kSamplesPerBlock);
                      for (size_t b = range.begin(); b != range.end(); ++b) {
                        const size_t begin = b * kSamplesPerBlock;
                        const size_t count = std::min(kSamplesPerBlock, n - begin);
                        const Input* source = data + begin * inputs;
                        // Input by input; the lanes past the last sample compute unused
                        // outputs from zeros.
                        for (size_t i = 0; i < inputs; ++i) {
                          T* row = first.data() + i * kSamplesPerBlock;
                          for (size_t s = 0; s < count; ++s)
                            row[s] = static_cast<T>(source[s * inputs + i]);
                          std::fill(row + count, row + kSamplesPerBlock, T(0));
                        }
                        const T* outputs = ForwardBlock(views.data(), views.size(), first.data(),
                                                        second.data(), kSamplesPerBlock);
                        std::copy(outputs, outputs + count, out + begin);
                      }
                    });
}

}  // namespace nimbrel::ann
