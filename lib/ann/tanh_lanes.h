// Tanh on vector registers of any width, for kernels compiled once per
// instruction set (lib/base/vector_isa.h). Every lane runs the same IEEE
// operations in the same order, so all widths give the same bits, provided
// the including file is compiled without multiply-add fusion
// (-ffp-contract=off).
//
//   Lanes<8>::Pack x = ...;            // eight doubles
//   x = Lanes<8>::Tanh(x);
//   FloatLanes<16>::InPlace(values, count);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/base/vector_isa.h"

namespace nimbrel::ann::lanes {

// Eigen vectorises tanh for float but evaluates double tanh one element at
// a time through the math library, which dominates the cost of a network.
// The double version below works on several lanes at once with plain
// arithmetic (GCC/Clang vector extensions) and stays within 3 ulp of the
// math library, NaN, infinities and signed zeros included. It is compiled
// for two lanes (SSE2 or NEON) and, on x86, for four (AVX2) and eight
// (AVX-512) lanes, picked at run time. Every lane runs the same IEEE
// operations in the same order, and the build keeps the compiler from fusing
// multiplies and adds here, so all widths give the same bits.
//
// tanh|x| = m / (m + 2) with m = expm1(2|x|), which has no cancellation near
// zero. expm1(y) = 2^k (expm1(r) + 1) - 1 with y = k ln2 + r, |r| <= ln2/2,
// and expm1(r) comes from its Taylor series.
constexpr int kSeriesTerms = 13;  // the next term is below 2^-56 of expm1(r)

// 1/(i+1)!, so that expm1(r) = r * (c0 + r * (c1 + r * (c2 + ...))).
constexpr std::array<double, kSeriesTerms> Expm1Series() {
  std::array<double, kSeriesTerms> c{};
  double factorial = 1.0;
  for (int i = 0; i < kSeriesTerms; ++i) {
    factorial *= i + 1;
    c[i] = 1.0 / factorial;
  }
  return c;
}
constexpr std::array<double, kSeriesTerms> kExpm1Series = Expm1Series();

constexpr double kRoundingShifter = 6755399441055744.0;  // 1.5 * 2^52
constexpr double kLog2E = 1.4426950408889634;
constexpr double kLn2High = 6.93147180369123816490e-01;  // ln 2 = high + low
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kSaturation = 20.0;  // tanh rounds to 1 beyond this
constexpr int64_t kSignBit = INT64_MIN;

// Vector values only live inside the always-inlined loops below, so no call
// passes them by value across instruction sets; the compiler still warns
// about the ABI, at the end of the file.
#pragma GCC diagnostic ignored "-Wpsabi"

template <int kLanes>
struct Lanes {
  typedef double Pack __attribute__((vector_size(kLanes * sizeof(double))));
  typedef int64_t Bits __attribute__((vector_size(kLanes * sizeof(double))));

  static NIMBREL_ALWAYS_INLINE Pack Broadcast(double value) { return Pack{} + value; }
  // Same-size vector casts reinterpret the bits.
  static NIMBREL_ALWAYS_INLINE Bits AsBits(Pack x) { return (Bits)x; }
  static NIMBREL_ALWAYS_INLINE Pack AsPack(Bits x) { return (Pack)x; }

  static NIMBREL_ALWAYS_INLINE Pack Tanh(Pack x) {
    const Bits sign = AsBits(x) & kSignBit;
    const Bits magnitude = AsBits(x) & ~kSignBit;
    // Clamping keeps 2^k finite; NaN is not above the bound and passes.
    const Bits saturated = AsPack(magnitude) > kSaturation;
    const Bits clamped = (saturated & AsBits(Broadcast(kSaturation))) | (~saturated & magnitude);
    const Pack y = AsPack(clamped) * 2.0;

    // k = round(y / ln2), also found in the low mantissa bits of `shifted`.
    const Pack shifted = y * kLog2E + kRoundingShifter;
    const Pack k = shifted - kRoundingShifter;
    const Pack r = (y - k * kLn2High) - k * kLn2Low;
    Pack series = Broadcast(kExpm1Series[kSeriesTerms - 1]);
    for (int i = kSeriesTerms - 2; i >= 0; --i) series = series * r + kExpm1Series[i];
    const Pack power = AsPack((AsBits(shifted) + 1023) << 52);  // 2^k
    const Pack expm1 = power * (r * series) + (power - 1.0);

    return AsPack(AsBits(expm1 / (expm1 + 2.0)) | sign);
  }

  static NIMBREL_ALWAYS_INLINE void InPlace(double* values, std::ptrdiff_t count) {
    std::ptrdiff_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
      Pack x;
      std::memcpy(&x, values + i, sizeof x);
      x = Tanh(x);
      std::memcpy(values + i, &x, sizeof x);
    }
    if (i < count) {
      const size_t rest = static_cast<size_t>(count - i) * sizeof(double);
      Pack x{};
      std::memcpy(&x, values + i, rest);
      x = Tanh(x);
      std::memcpy(values + i, &x, rest);
    }
  }
};

// Float tanh: the clamped rational approximation Eigen uses on processors
// without fused multiply-add, computed here on as many lanes as the
// processor has, with the same operations in the same order, so that the
// results are those of Eigen's own evaluation, lane for lane.
constexpr float kFloatClamp = 7.90531110763549805f;
constexpr float kFloatTiny = 0.0004f;  // below this, tanh x rounds to x
constexpr float kNumerator[] = {
    -2.76076847742355e-16f, 2.00018790482477e-13f, -8.60467152213735e-11f, 5.12229709037114e-08f,
    1.48572235717979e-05f,  6.37261928875436e-04f, 4.89352455891786e-03f};  // x^13 down to x^1
constexpr float kDenominator[] = {1.19825839466702e-06f, 1.18534705686654e-04f,
                                  2.26843463243900e-03f, 4.89352518554385e-03f};  // x^6 to x^0

template <int kLanes>
struct FloatLanes {
  typedef float Pack __attribute__((vector_size(kLanes * sizeof(float))));
  typedef int32_t Bits __attribute__((vector_size(kLanes * sizeof(float))));

  static NIMBREL_ALWAYS_INLINE Pack Broadcast(float value) { return Pack{} + value; }

  static NIMBREL_ALWAYS_INLINE Pack Tanh(Pack a) {
    // min and max keep a NaN input, as the packet operations do.
    const Pack upper = Broadcast(kFloatClamp);
    const Pack lower = Broadcast(-kFloatClamp);
    Pack x = upper < a ? upper : a;
    x = lower > x ? lower : x;
    const Bits tiny = (Pack)((Bits)a & 0x7FFFFFFF) < kFloatTiny;
    const Pack x2 = x * x;
    Pack p = x2 * kNumerator[0] + kNumerator[1];
    for (int i = 2; i < 7; ++i) p = x2 * p + kNumerator[i];
    p = x * p;
    Pack q = x2 * kDenominator[0] + kDenominator[1];
    for (int i = 2; i < 4; ++i) q = x2 * q + kDenominator[i];
    const Pack ratio = p / q;
    return tiny ? x : ratio;
  }

  static NIMBREL_ALWAYS_INLINE void InPlace(float* values, std::ptrdiff_t count) {
    std::ptrdiff_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
      Pack x;
      std::memcpy(&x, values + i, sizeof x);
      x = Tanh(x);
      std::memcpy(values + i, &x, sizeof x);
    }
    if (i < count) {
      const size_t rest = static_cast<size_t>(count - i) * sizeof(float);
      Pack x{};
      std::memcpy(&x, values + i, rest);
      x = Tanh(x);
      std::memcpy(values + i, &x, rest);
    }
  }
};
}  // namespace nimbrel::ann::lanes
