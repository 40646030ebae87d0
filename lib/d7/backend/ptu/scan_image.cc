/*
 * Turns the marker records of a laser-scanning image into line spans and frame changes, then maps
 * photons onto pixels. ReadScanGeometry reads the image tags from a parsed TagHeader and leaves
 * the optional empty for a file that is not an image. The ScanImage constructor replays the marker
 * events once and fills lines_ and frame_changes_, both in increasing record order. A Cursor
 * binary-searches those vectors once and afterwards only walks forward, so its Frame and Pixel
 * calls must come in non-decreasing record order.
 */
#include "lib/d7/backend/ptu/scan_image.h"

#include <algorithm>
#include <limits>

namespace nimbrel::d7::backend::ptu {
namespace {

constexpr int64_t kMaxPixels = 65535;
constexpr int64_t kMarkerBits = 8;

// A missing tag succeeds and leaves *mask untouched, so an absent frame marker stays 0. A present
// tag must hold bit 1..8 and becomes a one-bit mask: bit 3 gives 0x04.
Status ReadMask(const TagHeader& header, const char* name, uint8_t* mask) {
  int64_t bit = 0;
  if (!header.FindInteger(name, &bit)) return Status();
  if (bit < 1 || bit > kMarkerBits)
    return Status::InvalidFormat("PTU image geometry is absurd: {0} = {1}, not a marker 1..{2}",
                                 name, bit, kMarkerBits);
  *mask = static_cast<uint8_t>(1u << (bit - 1));
  return Status();
}

// The lookup result is ignored, so a missing or non-integer tag leaves pixels at 0 and fails the
// range check. The cap keeps the value within uint16_t, and it keeps every x, at most 65534, apart
// from kNoPixel.
Status ReadExtent(const TagHeader& header, const char* name, uint16_t* extent) {
  int64_t pixels = 0;
  header.FindInteger(name, &pixels);
  if (pixels < 1 || pixels > kMaxPixels)
    return Status::InvalidFormat("PTU image geometry is absurd: {0} = {1}, not 1..{2}", name,
                                 pixels, kMaxPixels);
  *extent = static_cast<uint16_t>(pixels);
  return Status();
}

}  // namespace

Status ReadScanGeometry(const TagHeader& header, std::optional<ScanGeometry>* geometry) {
  geometry->reset();
  int64_t submode = 0;
  header.FindInteger("Measurement_SubMode", &submode);
  // Images are sub-mode 3; older files without line markers (positions
  // only from the pixel time) are not imaged.
  const bool image = submode == 3 && header.Find("ImgHdr_PixX") != nullptr &&
                     header.Find("ImgHdr_PixY") != nullptr &&
                     header.Find("ImgHdr_LineStart") != nullptr &&
                     header.Find("ImgHdr_LineStop") != nullptr;
  if (!image) return Status();
  ScanGeometry scan;
  NIMBREL_RETURN_IF_ERROR(ReadExtent(header, "ImgHdr_PixX", &scan.pixels_x));
  NIMBREL_RETURN_IF_ERROR(ReadExtent(header, "ImgHdr_PixY", &scan.pixels_y));
  NIMBREL_RETURN_IF_ERROR(ReadMask(header, "ImgHdr_LineStart", &scan.line_start_mask));
  NIMBREL_RETURN_IF_ERROR(ReadMask(header, "ImgHdr_LineStop", &scan.line_stop_mask));
  NIMBREL_RETURN_IF_ERROR(ReadMask(header, "ImgHdr_Frame", &scan.frame_mask));
  // The presence test above does not check the tag's kind. ReadMask then succeeds but leaves the
  // mask 0 when a line tag is not an integer or bool, and that case is caught here.
  if (scan.line_start_mask == 0 || scan.line_stop_mask == 0)
    return Status::InvalidFormat("PTU image geometry is absurd: line markers are not integers");
  int64_t bidirectional = 0;
  header.FindInteger("ImgHdr_BiDirect", &bidirectional);
  scan.bidirectional = bidirectional != 0;
  *geometry = scan;
  return Status();
}

ScanImage::ScanImage(const ScanGeometry& geometry, const std::vector<LineEvent>& events)
    : geometry_(geometry) {
  // A scanner that marks start and stop with one bit toggles between them.
  const bool toggles = geometry.line_start_mask == geometry.line_stop_mask;
  bool in_line = false;
  uint64_t start_record = 0;
  uint64_t start_time = 0;
  uint64_t y = 0;  // lines finished in the current frame
  // Clearing in_line drops a line that is still open at the frame change, and y restarts at 0 for
  // the new frame.
  const auto change_frame = [&](uint64_t record) {
    frame_changes_.push_back(record);
    y = 0;
    in_line = false;
  };
  for (const LineEvent& event : events) {
    bool start = (event.bits & geometry.line_start_mask) != 0;
    bool stop = (event.bits & geometry.line_stop_mask) != 0;
    // With equal masks, every marker sets both flags, so the state decides: the first marker opens
    // a line, the next one closes it, and so on.
    if (toggles && start) {
      stop = in_line;
      start = !in_line;
    }
    // One record may carry several marks: the line ends, then the frame
    // changes, then the next line starts.
    if (stop && in_line) {
      // A line past pixels_y, or one with no elapsed time, is not stored but still counts in y, so
      // the later lines keep their numbers. The time test also guarantees stop_time > start_time,
      // which Pixel divides by.
      if (y < geometry.pixels_y && event.time > start_time) {
        lines_.push_back(
            {start_record, event.record, start_time, event.time, static_cast<uint16_t>(y)});
      }
      in_line = false;
      ++y;
      // Without a frame marker, a frame ends with its pixels_y-th line: with pixels_y = 2, the
      // second stop records the change.
      if (geometry.frame_mask == 0 && y == geometry.pixels_y) change_frame(event.record);
    }
    // Scanners mark the frame change before the first line or after the
    // last one; only a change after some line counts, so both read alike.
    if ((event.bits & geometry.frame_mask) != 0 && (y > 0 || in_line)) change_frame(event.record);
    // A start while a line is already open restarts that line from this record.
    if (start) {
      in_line = true;
      start_record = event.record;
      start_time = event.time;
    }
  }
}

// lines_ is sorted by stop_record because the constructor appends lines in event order. line_
// becomes the first line ending at or after first_record, and frame_ becomes the number of changes
// strictly before it.
ScanImage::Cursor::Cursor(const ScanImage& image, uint64_t first_record) : image_(image) {
  const auto& lines = image.lines_;
  line_ = std::partition_point(
              lines.begin(), lines.end(),
              [first_record](const ScanLine& line) { return line.stop_record < first_record; }) -
          lines.begin();
  const auto& changes = image.frame_changes_;
  frame_ = std::lower_bound(changes.begin(), changes.end(), first_record) - changes.begin();
}

uint32_t ScanImage::Cursor::Frame(uint64_t record) {
  const auto& changes = image_.frame_changes_;
  while (frame_ < changes.size() && changes[frame_] < record) ++frame_;
  // A count that reaches uint32_t's maximum is reported as that maximum.
  return frame_ < std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(frame_)
                                                       : std::numeric_limits<uint32_t>::max();
}

void ScanImage::Cursor::Pixel(uint64_t record, uint64_t time, uint16_t* x, uint16_t* y) {
  const auto& lines = image_.lines_;
  while (line_ < lines.size() && lines[line_].stop_record < record) ++line_;
  *x = *y = kNoPixel;
  if (line_ == lines.size()) return;
  const ScanLine& line = lines[line_];
  // line_ is the first line not ending before the record. A photon between two lines therefore
  // fails the start_record test and keeps kNoPixel, as does a photon on the start record itself.
  if (record <= line.start_record || time < line.start_time || time >= line.stop_time) return;
  // x = floor(elapsed * pixels / duration), exactly: a floating-point guess
  // corrected with 128-bit products.
  const uint64_t pixels = image_.geometry_.pixels_x;
  const uint64_t elapsed = time - line.start_time;
  const uint64_t duration = line.stop_time - line.start_time;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(elapsed) * pixels;
  uint64_t column = static_cast<uint64_t>(
      static_cast<double>(elapsed) * (static_cast<double>(pixels) / static_cast<double>(duration)));
  // The double estimate is clamped first. The two loops then move it until column*duration <=
  // scaled < (column+1)*duration. For example, elapsed 5, duration 10 and 4 pixels give scaled 20
  // and column 2.
  column = std::min(column, pixels - 1);
  while (column > 0 && static_cast<unsigned __int128>(column) * duration > scaled) --column;
  while (column + 1 < pixels && static_cast<unsigned __int128>(column + 1) * duration <= scaled)
    ++column;
  // With 4 pixels, column 2 on an odd line becomes 1.
  if (image_.geometry_.bidirectional && (line.y & 1) != 0) column = pixels - 1 - column;
  *x = static_cast<uint16_t>(column);
  *y = line.y;
}

}  // namespace nimbrel::d7::backend::ptu
