// The hidden-layer activation, applied in place to packed values.
#pragma once

#include <cstddef>

namespace nimbrel::ann {

void TanhInPlace(double* values, std::ptrdiff_t count);
void TanhInPlace(float* values, std::ptrdiff_t count);

}  // namespace nimbrel::ann
