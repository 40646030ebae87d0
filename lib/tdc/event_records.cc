#include "lib/tdc/event_records.h"

#include <algorithm>
#include <cstring>

namespace nimbrel::tdc {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "records are decoded as native little-endian words");

constexpr uint64_t kSlotMask = (uint64_t{1} << 20) - 1;
constexpr size_t kMaxEventsPerRecord = kMaxExtraEvents + 1;

// Records may start at any byte address, so words are copied out.
inline uint64_t LoadWord(const uint8_t* record, size_t word) {
  uint64_t value;
  std::memcpy(&value, record + 8 * word, sizeof value);
  return value;
}

inline unsigned ExtraCount(const uint8_t* record) {
  return static_cast<unsigned>(LoadWord(record, 2) >> 60);
}

}  // namespace

Status CountRecordEvents(const uint8_t* data, size_t size, size_t* event_count) {
  if (size % kEventRecordSize != 0)
    return Status::InvalidFormat(
        "Raw data of {0} bytes ends in a partial record (records are {1} bytes)", size,
        kEventRecordSize);
  const size_t records = size / kEventRecordSize;
  size_t events = records;
  unsigned largest = 0;
  for (size_t r = 0; r < records; ++r) {
    const unsigned extra = ExtraCount(data + r * kEventRecordSize);
    events += extra;
    largest = std::max(largest, extra);
  }
  if (largest > kMaxExtraEvents) {
    for (size_t r = 0; r < records; ++r) {
      const unsigned extra = ExtraCount(data + r * kEventRecordSize);
      if (extra > kMaxExtraEvents)
        return Status::InvalidFormat("Record {0} has an extra-event count of {1} (at most {2})", r,
                                     extra, kMaxExtraEvents);
    }
  }
  *event_count = events;
  return Status();
}

void DecodeRecords(const uint8_t* data, size_t size, size_t event_count, uint8_t* tags,
                   uint64_t* times) {
  const size_t records = size / kEventRecordSize;
  size_t out = 0;
  for (size_t r = 0; r < records; ++r) {
    const uint8_t* record = data + r * kEventRecordSize;
    const uint64_t base = LoadWord(record, 0);
    const uint64_t w1 = LoadWord(record, 1);
    const uint64_t w2 = LoadWord(record, 2);
    const uint64_t w3 = LoadWord(record, 3);
    const unsigned extra = static_cast<unsigned>(w2 >> 60);
    const uint8_t tag = static_cast<uint8_t>(w1 >> 60);
    // Slots S1..S9, then zeros so that the last `extra` slots can always be
    // read as nine consecutive entries starting at S(10 - extra).
    const uint64_t slots[2 * kMaxExtraEvents] = {
        (w1 >> 40) & kSlotMask, (w1 >> 20) & kSlotMask, w1 & kSlotMask,
        (w2 >> 40) & kSlotMask, (w2 >> 20) & kSlotMask, w2 & kSlotMask,
        (w3 >> 40) & kSlotMask, (w3 >> 20) & kSlotMask, w3 & kSlotMask};
    const uint64_t* used = slots + (kMaxExtraEvents - extra);
    times[out] = base;
    if (out + kMaxEventsPerRecord <= event_count) {
      // Room for a full record: write all ten places without branching on
      // the count; the places past this record are overwritten by the next.
      for (size_t j = 0; j < kMaxExtraEvents; ++j) times[out + 1 + j] = base + used[j];
      std::memset(tags + out, tag, kMaxEventsPerRecord);
    } else {
      for (size_t j = 0; j < extra; ++j) times[out + 1 + j] = base + used[j];
      std::memset(tags + out, tag, extra + 1);
    }
    out += extra + 1;
  }
}

}  // namespace nimbrel::tdc
