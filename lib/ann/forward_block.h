// The forward pass of a small network over one block of samples, with the
// samples spread over the lanes of vector registers: every lane runs the
// scalar sequence of operations for its own sample, so the widest registers
// the processor has give the same bits as the narrowest.
//
// Each output of a layer is (((0 + w0 x0) + w1 x1) + ...) + bias, the
// products summed in input order without multiply-add fusion, followed by
// tanh on the hidden layers.
//
//   LayerView<double> views[] = {...};           // one per transition
//   const double* y = ForwardBlock(views, 3, first, second, width);
#pragma once

#include <cstddef>

namespace nimbrel::ann {

// One transition of the network: rows outputs computed from cols inputs.
template <typename T>
struct LayerView {
  const T* weights;  // rows x cols, column-major
  const T* bias;     // rows
  size_t rows;
  size_t cols;
};

// Block widths are multiples of this many samples (the widest register).
inline constexpr size_t kForwardBlockAlign = 16;

// `first` holds layers[0].cols inputs of `width` samples each, input by
// input (sample s of input i at first[i * width + s]); `first` and `second`
// each have room for `width` samples of the widest layer, inputs included,
// and are overwritten. Returns the `width` outputs, which lie in one of them.
template <typename T>
const T* ForwardBlock(const LayerView<T>* layers, size_t num_layers, T* first, T* second,
                      size_t width);

}  // namespace nimbrel::ann
