// RecordBlocks: the records of a file in blocks of kRecordsPerBlock, each
// with the photons, markers and overflow time before it, so that any range
// of photons or markers decodes straight from the mapping, a block per task
// on all cores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/base/status.h"
#include "lib/d7/backend/ptu/record_format.h"
#include "lib/d7/backend/ptu/scan_image.h"

namespace nimbrel::d7::backend::ptu {

enum class Field {
  kPhotonTime,     // uint64: overflow time plus the record's time field
  kPhotonDt,       // uint16
  kPhotonChannel,  // uint8
  kPhotonX,        // uint16, from the scan image
  kPhotonY,        // uint16, from the scan image
  kPhotonFrame,    // uint32, from the scan image
  kMarkerTime,     // uint64
  kMarkerBits,     // uint8
};

class RecordBlocks {
 public:
  static constexpr uint64_t kRecordsPerBlock = uint64_t{1} << 16;

  RecordBlocks() = default;

  // Reads every record once. Markers whose bits touch `event_mask` are
  // appended to *events in record order (none when the mask is 0).
  static Status Index(const uint8_t* records, uint64_t count, Layout layout, uint8_t event_mask,
                      RecordBlocks* blocks, std::vector<LineEvent>* events);

  uint64_t photons() const { return photons_before_.back(); }
  uint64_t markers() const { return markers_before_.back(); }

  // Copies photons (or markers) [offset, offset + count) of `field` into
  // `out`, packed. The image fields need `image`. The range must lie within
  // the photons (markers).
  Status Read(Field field, uint64_t offset, uint64_t count, void* out,
              const ScanImage* image) const;

 private:
  const uint8_t* records_ = nullptr;
  uint64_t count_ = 0;
  Layout layout_ = Layout::kHydraHarpT3;
  // One entry per block and one past the last.
  std::vector<uint64_t> photons_before_ = {0};
  std::vector<uint64_t> markers_before_ = {0};
  std::vector<uint64_t> time_before_ = {0};
};

}  // namespace nimbrel::d7::backend::ptu
