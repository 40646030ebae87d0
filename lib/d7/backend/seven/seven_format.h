// Constants a seven writer and reader agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/d7/dataset_info.h"

namespace nimbrel::d7::backend::seven {

constexpr std::string_view kHeaderSignature = "D7 Photons Data";
constexpr std::string_view kEpilogueSignature = "End of D7 Photons Data File";
// Stored as an attribute (key and value) in the global index only, so that a
// reader can tell the global index from the scatter index records.
constexpr std::string_view kGlobalIndexMarker = "tnVQlJA4HJWz62GElZ20ZVgf6ac";

constexpr uint32_t kVersionMajor = 1;
constexpr uint32_t kVersionMinor = 0;
constexpr uint32_t kVersionPatch = 2;

// Element bytes per data page.
constexpr size_t kPageSize = 16384;
// Blocks between scatter index records (8 MiB of file).
constexpr uint32_t kIndexStep = 512;

// Largest record count, record offset and record size in bytes a reader
// accepts; sizes below it multiply without overflow.
constexpr uint64_t kMaxItems = uint64_t{1} << 49;

// True when a record of `info` holds at most kMaxItems bytes.
inline bool RecordSizeFits(const DatasetInfo& info) {
  uint64_t size = base::sizeof_type_id(info.type);
  for (uint64_t i = 1; i < info.rank && i < info.shape.size(); ++i) {
    if (info.shape[i] == 0) return true;
    if (size > kMaxItems / info.shape[i]) return false;
    size *= info.shape[i];
  }
  return size <= kMaxItems;
}

}  // namespace nimbrel::d7::backend::seven
