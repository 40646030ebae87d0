// Blurers place an event inside the sub-interval of its fine code: each call
// of Next() gives the fraction f in [0, 1] of the sub-interval's width by
// which the event lies below the sub-interval's upper edge.
#pragma once

#include <cstdint>
#include <random>

#include "lib/base/status.h"

namespace nimbrel::tdc {

// Steps deterministically through the evenly spaced fractions 1/a, 2/a, ...,
// (a-1)/a, 0, 1/a, ... for a period a.
class SumBlurer {
 public:
  // A period below 1 has no evenly spaced positions.
  static Status CheckParameter(int32_t period) {
    if (period < 1)
      return Status::InvalidArgument("Blur period shall be at least 1, got {0}", period);
    return Status();
  }

  explicit SumBlurer(int32_t period)
      : period_(period), reciprocal_(1.0 / static_cast<double>(period_)) {}

  double Next() {
    counter_ = counter_ + 1 == static_cast<uint64_t>(period_) ? 0 : counter_ + 1;
    return static_cast<double>(counter_) * reciprocal_;
  }

 private:
  uint64_t counter_ = 0;
  int64_t period_;
  double reciprocal_;
};

// Draws uniform fractions from a 64-bit Mersenne Twister: every output x
// gives x * 2^-64 (x rounded to double first, so 1.0 itself can occur).
class StdRndBlurer {
 public:
  // Every 32-bit seed is usable.
  static Status CheckParameter(int32_t /*seed*/) { return Status(); }

  // The seed is sign-extended, so -1 seeds the engine with 2^64 - 1.
  explicit StdRndBlurer(int32_t seed)
      : engine_(static_cast<uint64_t>(static_cast<int64_t>(seed))) {}

  // Scaling to the interval [0, 1) is the identity affine map, so the
  // scaled engine output is the fraction itself.
  double Next() { return ToDouble(engine_()) * 0x1p-64; }

 private:
  // x rounded to the nearest double. Both halves convert exactly and their
  // sum rounds once, so this equals the plain conversion, which compiles to
  // a branch on the top bit that random values mispredict half the time.
  static double ToDouble(uint64_t x) {
    return static_cast<double>(static_cast<uint32_t>(x >> 32)) * 0x1p32 +
           static_cast<double>(static_cast<uint32_t>(x));
  }

  std::mt19937_64 engine_;
};

}  // namespace nimbrel::tdc
