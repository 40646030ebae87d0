// Rendering raw TDC words into event times.
//
// A raw word holds a coarse clock count in bits 10-63 and a fine code in its
// low bits (the fine mask: 511, 1023 or 2047, the smallest that covers the
// maximum fine code c). The fine code is placed inside its coarse period by
// the code-density calibration of TdcFineRenderer and the blurer; rendering
// advances that state word by word, across calls and both output kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/base/status.h"
#include "lib/tdc/blurers.h"
#include "lib/tdc/tdc_fine_renderer.h"

namespace nimbrel::tdc {

// The fine mask for maximum fine code c.
uint16_t FineMask(size_t max_fine_code);

template <typename Blurer>
class TdcRenderer {
 public:
  // Builds a renderer whose calibration ring holds the fine codes of the
  // first n of the `calibration_size` words at `calibration`. `blur` is the
  // blurer's parameter, b the table rebuild interval, c the maximum fine
  // code, `scale` the length of one coarse period in output units. Refuses
  // n of 0, n beyond the calibration words or the histogram's counter range,
  // and blur parameters the blurer cannot use.
  static Status Create(int32_t blur, const uint64_t* calibration, size_t calibration_size, size_t n,
                       size_t b, size_t c, double scale, std::unique_ptr<TdcRenderer>* renderer);

  // Times as scale * (coarse - t), t being the place in the period.
  void RenderChunk(const uint64_t* words, size_t count, double* output);
  // Times in whole output units (picoseconds): coarse * round(scale) minus
  // round(t * scale), saturated to the uint64 range (NaN gives 0).
  void RenderChunkPicosecondInt(const uint64_t* words, size_t count, uint64_t* output);

  size_t max_fine_code() const { return max_fine_code_; }
  uint16_t fine_mask() const { return fine_mask_; }
  const TdcFineRenderer<Blurer>& fine_renderer() const { return fine_; }

 private:
  TdcRenderer(int32_t blur, const uint16_t* codes, size_t n, size_t b, size_t c, double scale);

  double scale_;
  size_t max_fine_code_;
  uint16_t fine_mask_;
  // Sized for every code the mask lets through, so codes above c are
  // counted like any other instead of falling outside the histogram.
  TdcFineRenderer<Blurer> fine_;
};

extern template class TdcRenderer<SumBlurer>;
extern template class TdcRenderer<StdRndBlurer>;

}  // namespace nimbrel::tdc
