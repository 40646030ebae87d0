// NormalizeFunction: the affine map v -> v * scale + offset of one network
// input, computed from that input's values over all samples. Training works
// on normalised inputs and folds the map into the first layer afterwards, so
// the trained weights apply to raw inputs.
#pragma once

#include <cstddef>

#include "lib/ann/generic_evaluator.h"

namespace nimbrel::ann {

struct NormalizeFunction {
  double scale = 1.0;
  double offset = 0.0;

  // Both factories read the n values x[0], x[stride], ... x[(n-1)*stride].
  // Where the map would not be finite and invertible (fewer than two values,
  // all values equal, or non-finite values) they give the identity instead,
  // which leaves such an input as it is.

  // Zero mean and unit sample standard deviation.
  static NormalizeFunction Gaussian(const double* x, size_t n, size_t stride);
  // [min, max] onto [-1, 1].
  static NormalizeFunction MinMax11(const double* x, size_t n, size_t stride);

  // Replaces each of the n strided values by fma(v, scale, offset).
  void Evaluate(double* x, size_t n, size_t stride) const;

  // Folds this map of input number `input` into the first layer of `net`, so
  // that `net` on raw values gives what it gave on normalised ones. Throws
  // std::out_of_range for an input the network does not have.
  void Apply(size_t input, GenericEvaluator<double>* net) const;
};

}  // namespace nimbrel::ann
