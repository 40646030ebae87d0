#include "lib/tdc/tdc_renderer.h"

#include <cmath>
#include <limits>
#include <vector>

namespace nimbrel::tdc {
namespace {

constexpr unsigned kCoarseShift = 10;

// Rounds half away from zero and saturates to [0, 2^32 - 1]; NaN gives 0.
uint32_t RoundedScale(double scale) {
  const double rounded = std::round(scale);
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
  if (n == 0) return Status::InvalidArgument("The calibration ring needs at least one code (n = 0)");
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
TdcRenderer<Blurer>::TdcRenderer(int32_t blur, const uint16_t* codes, size_t n, size_t b,
                                 size_t c, double scale)
    : scale_(scale),
      max_fine_code_(c),
      fine_mask_(FineMask(c)),
      fine_(blur, codes, n, b, fine_mask_) {}

template <typename Blurer>
void TdcRenderer<Blurer>::RenderChunk(const uint64_t* words, size_t count, double* output) {
  const uint64_t mask = fine_mask_;
  const double scale = scale_;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t word = words[i];
    const double t = fine_.Render(static_cast<uint16_t>(word & mask));
    output[i] = scale * (static_cast<double>(word >> kCoarseShift) - t);
  }
}

template <typename Blurer>
void TdcRenderer<Blurer>::RenderChunkPicosecondInt(const uint64_t* words, size_t count,
                                                   uint64_t* output) {
  const uint64_t mask = fine_mask_;
  const double scale = scale_;
  const uint64_t period = RoundedScale(scale);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t word = words[i];
    const double t = fine_.Render(static_cast<uint16_t>(word & mask));
    // The coarse product wraps modulo 2^64 before the conversion.
    const double coarse = static_cast<double>((word >> kCoarseShift) * period);
    output[i] = SaturatedUnsigned(coarse - std::round(t * scale));
  }
}

template class TdcRenderer<SumBlurer>;
template class TdcRenderer<StdRndBlurer>;

}  // namespace nimbrel::tdc
