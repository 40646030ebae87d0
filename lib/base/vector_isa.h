// The widest vector instructions the processor runs, for kernels compiled
// once per instruction set and chosen at run time.
//
//   NIMBREL_TARGET_AVX512 void KernelAvx512(...);   // compiled for AVX-512
//   switch (BestVectorIsa()) { case VectorIsa::kAvx512: return KernelAvx512(...); ... }
//
// The attributes only widen the registers the compiler may use; kernels that
// must give the same bits on every processor keep to the same IEEE
// operations in every variant (no fused multiply-add contraction).
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NIMBREL_X86_VECTOR 1
#define NIMBREL_ALWAYS_INLINE inline __attribute__((always_inline))
#define NIMBREL_TARGET_AVX2 __attribute__((target("avx2")))
#if defined(__clang__)
#define NIMBREL_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw")))
#else
// GCC vectorises with 256-bit registers unless told to use the full width.
#define NIMBREL_TARGET_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,prefer-vector-width=512")))
#endif
#else
#define NIMBREL_X86_VECTOR 0
#define NIMBREL_ALWAYS_INLINE inline
#endif

namespace nimbrel {

enum class VectorIsa { kBaseline, kAvx2, kAvx512 };

// Probed once, then cached.
VectorIsa BestVectorIsa();

}  // namespace nimbrel
