#include "lib/ann/activation.h"

#include <Eigen/Core>

namespace nimbrel::ann {
namespace {

template <typename T>
void EigenTanh(T* values, std::ptrdiff_t count) {
  Eigen::Map<Eigen::Array<T, Eigen::Dynamic, 1>> array(values, count);
  array = array.tanh();
}

}  // namespace

void TanhInPlace(double* values, std::ptrdiff_t count) { EigenTanh(values, count); }
void TanhInPlace(float* values, std::ptrdiff_t count) { EigenTanh(values, count); }

}  // namespace nimbrel::ann
