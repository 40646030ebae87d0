#include "lib/ann/activation.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <Eigen/Core>

namespace nimbrel::ann {
namespace {

// Eigen vectorises tanh for float but evaluates double tanh one element at
// a time through the math library, which dominates the cost of a network.
// The double version below works on two lanes at once with plain arithmetic
// (GCC/Clang vector extensions, so it maps onto SSE2 or NEON) and stays
// within 3 ulp of the math library, NaN, infinities and signed zeros
// included.
//
// tanh|x| = m / (m + 2) with m = expm1(2|x|), which has no cancellation near
// zero. expm1(y) = 2^k (expm1(r) + 1) - 1 with y = k ln2 + r, |r| <= ln2/2,
// and expm1(r) comes from its Taylor series.
typedef double Pack __attribute__((vector_size(2 * sizeof(double))));
typedef int64_t PackBits __attribute__((vector_size(2 * sizeof(double))));
constexpr std::ptrdiff_t kLanes = 2;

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

Pack Broadcast(double value) { return Pack{} + value; }
// Same-size vector casts reinterpret the bits.
PackBits AsBits(Pack x) { return (PackBits)x; }
Pack AsPack(PackBits x) { return (Pack)x; }

Pack TanhPack(Pack x) {
  const PackBits sign = AsBits(x) & kSignBit;
  const PackBits magnitude = AsBits(x) & ~kSignBit;
  // Clamping keeps 2^k finite; NaN is not above the bound and passes.
  const PackBits saturated = AsPack(magnitude) > kSaturation;
  const PackBits clamped = (saturated & AsBits(Broadcast(kSaturation))) | (~saturated & magnitude);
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

}  // namespace

void TanhInPlace(double* values, std::ptrdiff_t count) {
  std::ptrdiff_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    Pack x;
    std::memcpy(&x, values + i, sizeof x);
    x = TanhPack(x);
    std::memcpy(values + i, &x, sizeof x);
  }
  if (i < count) {
    const size_t rest = static_cast<size_t>(count - i) * sizeof(double);
    Pack x{};
    std::memcpy(&x, values + i, rest);
    x = TanhPack(x);
    std::memcpy(values + i, &x, rest);
  }
}

void TanhInPlace(float* values, std::ptrdiff_t count) {
  Eigen::Map<Eigen::ArrayXf> array(values, count);
  array = array.tanh();
}

}  // namespace nimbrel::ann
