#include "lib/base/vector_isa.h"

namespace nimbrel {

VectorIsa BestVectorIsa() {
#if NIMBREL_X86_VECTOR
  static const VectorIsa best = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw"))
      return VectorIsa::kAvx512;
    if (__builtin_cpu_supports("avx2")) return VectorIsa::kAvx2;
    return VectorIsa::kBaseline;
  }();
  return best;
#else
  return VectorIsa::kBaseline;
#endif
}

}  // namespace nimbrel
