#include "lib/tdc/tdc_renderer.h"

#include <cmath>
#include <limits>
#include <vector>

namespace nimbrel::tdc {
namespace {

constexpr unsigned kCoarseShift = 10;

// Rounds half away from zero exactly like std::round, but inline and without
// branches where the processor can truncate in one instruction (std::round is
// a library call). Adding the largest double below one half moves halves past
// the next whole number and leaves everything below a half short of it; the
// sum's own rounding only ever settles on the correct side.
inline double RoundHalfAway(double x) {
  return std::trunc(x + std::copysign(0.49999999999999994, x));
}

// Rounds half away from zero and saturates to [0, 2^32 - 1]; NaN gives 0.
uint32_t RoundedScale(double scale) {
  const double rounded = RoundHalfAway(scale);
  if (!(rounded > 0)) return 0;
  if (rounded >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(rounded);
}

// Truncates toward zero and saturates to the uint64 range; NaN gives 0.
inline uint64_t SaturatedUnsigned(double value) {
  if (!(value > 0)) return 0;
  if (value >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace

uint16_t FineMask(size_t max_fine_code) {
  if (max_fine_code <= 512) return 511;
  if (max_fine_code <= 1024) return 1023;
  return 2047;
}

template <typename Blurer>
Status TdcRenderer<Blurer>::Create(int32_t blur, const uint64_t* calibration,
                                   size_t calibration_size, size_t n, size_t b, size_t c,
                                   double scale, std::unique_ptr<TdcRenderer>* renderer) {
  if (n == 0)
    return Status::InvalidArgument("The calibration ring needs at least one code (n = 0)");
  if (n > calibration_size)
    return Status::InvalidArgument("n = {0} exceeds the {1} calibration words", n,
                                   calibration_size);
  if (n > std::numeric_limits<uint32_t>::max())
    return Status::InvalidArgument("n = {0} exceeds the calibration counter range", n);
  NIMBREL_RETURN_IF_ERROR(Blurer::CheckParameter(blur));

  const uint16_t mask = FineMask(c);
  std::vector<uint16_t> codes(n);
  for (size_t i = 0; i < n; ++i) codes[i] = static_cast<uint16_t>(calibration[i]) & mask;
  renderer->reset(new TdcRenderer(blur, codes.data(), n, b, c, scale));
  return Status();
}

template <typename Blurer>
TdcRenderer<Blurer>::TdcRenderer(int32_t blur, const uint16_t* codes, size_t n, size_t b, size_t c,
                                 double scale)
    : scale_(scale),
      max_fine_code_(c),
      fine_mask_(FineMask(c)),
      fine_(blur, codes, n, b, fine_mask_) {}

namespace {

// Renders one word after another: `store(i, coarse, t)` writes output i from
// the coarse count and the place t of the word inside its period.
template <typename Blurer, typename Store>
[[gnu::always_inline]] inline void RenderWords(TdcFineRenderer<Blurer>& fine, const uint64_t* words,
                                               size_t count, uint64_t mask, Store store) {
  for (size_t i = 0; i < count; ++i) {
    const uint64_t word = words[i];
    store(i, word >> kCoarseShift, fine.Render(static_cast<uint16_t>(word & mask)));
  }
}

template <typename Blurer>
[[gnu::always_inline]] inline void RenderTimes(TdcFineRenderer<Blurer>& fine, const uint64_t* words,
                                               size_t count, uint64_t mask, double scale,
                                               double* output) {
  RenderWords(fine, words, count, mask, [=](size_t i, uint64_t coarse, double t) {
    output[i] = scale * (static_cast<double>(coarse) - t);
  });
}

template <typename Blurer>
[[gnu::always_inline]] inline void RenderPicoseconds(TdcFineRenderer<Blurer>& fine,
                                                     const uint64_t* words, size_t count,
                                                     uint64_t mask, double scale,
                                                     uint64_t* output) {
  const uint64_t period = RoundedScale(scale);
  RenderWords(fine, words, count, mask, [=](size_t i, uint64_t coarse, double t) {
    // The coarse product wraps modulo 2^64 before the conversion.
    const double whole = static_cast<double>(coarse * period);
    output[i] = SaturatedUnsigned(whole - RoundHalfAway(t * scale));
  });
}

// The placement needs a fused multiply-add per word. Where the processor has
// the instruction the loops are compiled a second time to use it inline;
// elsewhere the library function gives the same single-rounded result.
#if defined(__GNUC__) && defined(__x86_64__)
#define NIMBREL_TDC_FMA_DISPATCH 1
bool HasFmaInstruction() {
  static const bool has_fma = __builtin_cpu_supports("fma");
  return has_fma;
}

template <typename Blurer>
[[gnu::target("fma")]] void RenderTimesFma(TdcFineRenderer<Blurer>& fine, const uint64_t* words,
                                           size_t count, uint64_t mask, double scale,
                                           double* output) {
  RenderTimes(fine, words, count, mask, scale, output);
}

template <typename Blurer>
[[gnu::target("fma")]] void RenderPicosecondsFma(TdcFineRenderer<Blurer>& fine,
                                                 const uint64_t* words, size_t count, uint64_t mask,
                                                 double scale, uint64_t* output) {
  RenderPicoseconds(fine, words, count, mask, scale, output);
}
#endif

}  // namespace

template <typename Blurer>
void TdcRenderer<Blurer>::RenderChunk(const uint64_t* words, size_t count, double* output) {
#ifdef NIMBREL_TDC_FMA_DISPATCH
  if (HasFmaInstruction()) return RenderTimesFma(fine_, words, count, fine_mask_, scale_, output);
#endif
  RenderTimes(fine_, words, count, fine_mask_, scale_, output);
}

template <typename Blurer>
void TdcRenderer<Blurer>::RenderChunkPicosecondInt(const uint64_t* words, size_t count,
                                                   uint64_t* output) {
#ifdef NIMBREL_TDC_FMA_DISPATCH
  if (HasFmaInstruction())
    return RenderPicosecondsFma(fine_, words, count, fine_mask_, scale_, output);
#endif
  RenderPicoseconds(fine_, words, count, fine_mask_, scale_, output);
}

template class TdcRenderer<SumBlurer>;
template class TdcRenderer<StdRndBlurer>;

}  // namespace nimbrel::tdc
