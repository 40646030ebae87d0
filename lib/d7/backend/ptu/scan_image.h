// ScanImage: pixel positions of the photons of a laser-scanning image.
//
// The scanner marks the start and the stop of each line's active part and
// the change of frame with marker bits named in the header. A photon between
// a line's start and stop records lies in that line; its x is its time's
// share of the line's duration, mirrored on odd lines of a scan in two
// directions. Lines are numbered from 0 in each frame; a photon outside any
// line's active part, or in a line beyond the image's height, has no pixel.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/base/status.h"
#include "lib/d7/backend/ptu/tag_header.h"

namespace nimbrel::d7::backend::ptu {

// The pixel index of a photon outside the image.
constexpr uint16_t kNoPixel = 65535;

struct ScanGeometry {
  uint16_t pixels_x = 0;  // 1..65535: 65535 itself stays free for kNoPixel
  uint16_t pixels_y = 0;
  uint8_t line_start_mask = 0;
  uint8_t line_stop_mask = 0;
  uint8_t frame_mask = 0;  // 0: a new frame after every pixels_y lines
  bool bidirectional = false;
};

// The geometry of a T3 image scan from its header; nullopt for a file that
// is no such image. Fails when the header's geometry cannot be imaged.
Status ReadScanGeometry(const TagHeader& header, std::optional<ScanGeometry>* geometry);

// A marker record whose bits touch the scan's masks.
struct LineEvent {
  uint64_t record;  // index of the record in the file
  uint64_t time;
  uint8_t bits;
};

struct ScanLine {
  uint64_t start_record;
  uint64_t stop_record;
  uint64_t start_time;
  uint64_t stop_time;  // > start_time
  uint16_t y;
};

class ScanImage {
 public:
  ScanImage() = default;
  // Replays the events, in record order, into lines and frame changes.
  ScanImage(const ScanGeometry& geometry, const std::vector<LineEvent>& events);

  // Pixel and frame of photons visited in increasing record order, starting
  // anywhere in the file.
  class Cursor {
   public:
    Cursor(const ScanImage& image, uint64_t first_record);

    uint32_t Frame(uint64_t record);
    // x and y of the photon; both kNoPixel outside the image.
    void Pixel(uint64_t record, uint64_t time, uint16_t* x, uint16_t* y);

   private:
    const ScanImage& image_;
    size_t line_;   // first line that does not end before the record
    size_t frame_;  // frame changes before the record
  };

  const ScanGeometry& geometry() const { return geometry_; }
  const std::vector<ScanLine>& lines() const { return lines_; }
  uint64_t frames() const { return frame_changes_.size() + 1; }

 private:
  ScanGeometry geometry_;
  std::vector<ScanLine> lines_;
  std::vector<uint64_t> frame_changes_;  // record of each change, increasing
};

}  // namespace nimbrel::d7::backend::ptu
