// Packed 32-byte TDC event records.
//
// A record is four little-endian 64-bit words W0..W3. W0 is the base time T;
// W1 bits 60-63 hold the tag shared by all events of the record; W2 bits
// 60-63 hold the extra-event count n (0 to 9). Nine 20-bit delta slots
// S1..S9 fill bits 40-59, 20-39 and 0-19 of W1, W2 and W3 in that order. The
// record describes the events T, T+S(10-n), ..., T+S9 (sums wrap modulo 2^64).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/status.h"

namespace nimbrel::tdc {

inline constexpr size_t kEventRecordSize = 32;
inline constexpr unsigned kMaxExtraEvents = 9;

// Checks that `size` bytes form whole records with valid extra-event counts
// and sets `*event_count` to the number of events they describe.
Status CountRecordEvents(const uint8_t* data, size_t size, size_t* event_count);

// Decodes the records of a stream accepted by CountRecordEvents into exactly
// `event_count` tags and times, record by record in input order.
void DecodeRecords(const uint8_t* data, size_t size, size_t event_count, uint8_t* tags,
                   uint64_t* times);

}  // namespace nimbrel::tdc
