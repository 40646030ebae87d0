// The Data record of one page written straight in protobuf's wire form, byte
// for byte what serialising the FileEntry that EncodePage fills gives, without
// building the message: the writer's hot path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/slice.h"
#include "lib/base/type_id.h"

namespace nimbrel::d7::backend::seven {

// A record as two pieces written one after the other: `head` (tags, lengths
// and any packed differences, in the caller's scratch) and `tail` (the page
// bytes themselves for types stored as they are; empty otherwise).
struct PageWire {
  base::Slice head;
  base::Slice tail;
  size_t size() const { return head.size() + tail.size(); }
};

// Bytes of scratch EncodePageWire needs for a page of `page_bytes` bytes.
size_t PageWireScratchSize(base::TypeId type, size_t page_bytes);

// Encodes `page` (a whole number of elements of the numeric `type`) as the
// record of dataset `dataset_id`, using `scratch` of PageWireScratchSize bytes.
PageWire EncodePageWire(base::TypeId type, uint32_t dataset_id, base::Slice page, uint8_t* scratch);

}  // namespace nimbrel::d7::backend::seven
