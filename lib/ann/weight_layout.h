// The flat weight layout shared by evaluation and training.
//
// A network with layer sizes s0 ... s(m-1) (inputs first, the single linear
// output not listed) has one transition per consecutive pair of the sizes
// with 1 appended. The flat vector concatenates, per transition k, the bias
// b_k (s(k+1) values) and then W_k in column-major order (s(k+1) x s(k)).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace nimbrel::ann {

// The layer sizes with the output layer of size 1 appended.
std::vector<size_t> WithOutputLayer(const std::vector<size_t>& layers);

// Sum over transitions of s(k+1) * (s(k) + 1), or nullopt when the count
// does not fit a size_t (such a network could never be loaded).
std::optional<size_t> FlatWeightCount(const std::vector<size_t>& layers);

// Where the bias and the weight matrix of one transition start.
struct TransitionOffsets {
  size_t bias;
  size_t weights;
};

// Offsets of every transition in the flat vector, for sizes that already
// include the output layer. Requires a count FlatWeightCount accepted.
std::vector<TransitionOffsets> FlatWeightOffsets(const std::vector<size_t>& sizes);

}  // namespace nimbrel::ann
