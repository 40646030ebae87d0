// Whether the vector loops of the page codecs may run: they use AVX-512 with
// byte and word compression (VBMI2), chosen at run time so that one build
// serves every x86-64 processor; elsewhere the scalar loops give the same
// bytes.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define NIMBREL_SEVEN_WIDE_VECTORS 1
// The target attribute of every function that uses them.
#define NIMBREL_SEVEN_WIDE_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi2,popcnt")))

namespace nimbrel::d7::backend::seven {

inline bool HasWideVectors() {
  static const bool supported = __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vbmi2") &&
                                __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return supported;
}

}  // namespace nimbrel::d7::backend::seven
#endif
