#include "lib/d7/backend/ptu/record_blocks.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace nimbrel::d7::backend::ptu {
namespace {

// Visits records [first, end) in order, calling sink.Photon(record, time,
// dt, channel) and sink.Marker(record, time, bits); returns the overflow
// time after the last one. Sinks inline, so the compiler drops whatever
// a sink does not use.
template <typename F, typename Sink>
uint64_t Walk(const uint8_t* records, uint64_t first, uint64_t end, uint64_t time, Sink& sink) {
  const uint8_t* p = records + 4 * first;
  for (uint64_t record = first; record < end; ++record, p += 4) {
    const uint32_t word = LoadRecord(p);
    if (F::IsPlainPhoton(word)) {
      sink.Photon(record, time + F::Time(word), F::Dt(word), F::Channel(word));
      continue;
    }
    const Event event = F::Decode(word);
    switch (event.kind) {
      case Kind::kPhoton: sink.Photon(record, time + event.time, event.dt, event.channel); break;
      case Kind::kMarker: sink.Marker(record, time + event.time, event.marker); break;
      case Kind::kOverflow: time += event.overflow; break;
      case Kind::kNone: break;
    }
  }
  return time;
}

struct CountSink {
  explicit CountSink(uint8_t mask) : event_mask(mask) {}

  uint8_t event_mask;
  uint64_t photons = 0;
  uint64_t markers = 0;
  std::vector<LineEvent> events;

  void Photon(uint64_t, uint64_t, uint16_t, uint8_t) { ++photons; }
  void Marker(uint64_t record, uint64_t time, uint8_t bits) {
    ++markers;
    if ((bits & event_mask) != 0) events.push_back({record, time, bits});
  }
};

// Writes one field of each photon (or marker) to consecutive elements.
template <Field kField, typename T>
struct FieldSink {
  T* out;
  ScanImage::Cursor* cursor;

  void Photon(uint64_t record, uint64_t time, uint16_t dt, uint8_t channel) {
    if constexpr (kField == Field::kPhotonTime) {
      *out++ = time;
    } else if constexpr (kField == Field::kPhotonDt) {
      *out++ = dt;
    } else if constexpr (kField == Field::kPhotonChannel) {
      *out++ = channel;
    } else if constexpr (kField == Field::kPhotonFrame) {
      *out++ = cursor->Frame(record);
    } else if constexpr (kField == Field::kPhotonX || kField == Field::kPhotonY) {
      uint16_t x, y;
      cursor->Pixel(record, time, &x, &y);
      *out++ = kField == Field::kPhotonX ? x : y;
    }
  }
  void Marker(uint64_t, uint64_t time, uint8_t bits) {
    if constexpr (kField == Field::kMarkerTime) {
      *out++ = time;
    } else if constexpr (kField == Field::kMarkerBits) {
      *out++ = bits;
    }
  }
};

constexpr bool IsMarkerField(Field field) {
  return field == Field::kMarkerTime || field == Field::kMarkerBits;
}

// Decodes `field` of the items [offset, offset + count) into `out`, block by
// block in parallel: whole blocks straight into place, the partial blocks
// at either end through a scratch buffer.
template <Field kField, typename T, typename F>
void ReadField(const uint8_t* records, uint64_t record_count, const std::vector<uint64_t>& before,
               const std::vector<uint64_t>& time_before, uint64_t offset, uint64_t count, T* out,
               const ScanImage* image) {
  const uint64_t end = offset + count;
  const size_t first_block =
      std::upper_bound(before.begin(), before.end(), offset) - before.begin() - 1;
  size_t end_block = first_block;
  while (end_block + 1 < before.size() && before[end_block] < end) ++end_block;

  const auto decode_block = [&](size_t block) {
    const uint64_t items_begin = before[block];
    const uint64_t items_end = before[block + 1];
    if (items_begin == items_end) return;
    const uint64_t first = block * RecordBlocks::kRecordsPerBlock;
    const uint64_t last = std::min(first + RecordBlocks::kRecordsPerBlock, record_count);
    std::vector<T> scratch;
    const bool whole = items_begin >= offset && items_end <= end;
    if (!whole) scratch.resize(items_end - items_begin);
    T* target = whole ? out + (items_begin - offset) : scratch.data();
    std::optional<ScanImage::Cursor> cursor;
    if (image != nullptr) cursor.emplace(*image, first);
    FieldSink<kField, T> sink{target, cursor ? &*cursor : nullptr};
    Walk<F>(records, first, last, time_before[block], sink);
    if (!whole) {
      const uint64_t from = std::max(items_begin, offset);
      const uint64_t to = std::min(items_end, end);
      std::memcpy(out + (from - offset), scratch.data() + (from - items_begin),
                  (to - from) * sizeof(T));
    }
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(first_block, end_block),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t block = range.begin(); block != range.end(); ++block)
                        decode_block(block);
                    });
}

template <Field kField, typename T>
void ReadFieldOfLayout(Layout layout, const uint8_t* records, uint64_t record_count,
                       const std::vector<uint64_t>& before,
                       const std::vector<uint64_t>& time_before, uint64_t offset, uint64_t count,
                       void* out, const ScanImage* image) {
  WithFormat(layout, [&](auto format) {
    ReadField<kField, T, decltype(format)>(records, record_count, before, time_before, offset,
                                           count, static_cast<T*>(out), image);
  });
}

}  // namespace

Status RecordBlocks::Index(const uint8_t* records, uint64_t count, Layout layout,
                           uint8_t event_mask, RecordBlocks* blocks,
                           std::vector<LineEvent>* events) {
  const uint64_t block_count = (count + kRecordsPerBlock - 1) / kRecordsPerBlock;
  try {
    std::vector<CountSink> counts(block_count, CountSink(event_mask));
    std::vector<uint64_t> time_spent(block_count);
    WithFormat(layout, [&](auto format) {
      using F = decltype(format);
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, block_count),
                        [&](const tbb::blocked_range<uint64_t>& range) {
                          for (uint64_t block = range.begin(); block != range.end(); ++block) {
                            const uint64_t first = block * kRecordsPerBlock;
                            const uint64_t last = std::min(first + kRecordsPerBlock, count);
                            time_spent[block] = Walk<F>(records, first, last, 0, counts[block]);
                          }
                        });
    });

    RecordBlocks indexed;
    indexed.records_ = records;
    indexed.count_ = count;
    indexed.layout_ = layout;
    for (uint64_t block = 0; block < block_count; ++block) {
      const uint64_t time = indexed.time_before_.back();
      for (LineEvent event : counts[block].events) {
        event.time += time;
        events->push_back(event);
      }
      indexed.photons_before_.push_back(indexed.photons_before_.back() + counts[block].photons);
      indexed.markers_before_.push_back(indexed.markers_before_.back() + counts[block].markers);
      indexed.time_before_.push_back(time + time_spent[block]);
    }
    *blocks = std::move(indexed);
  } catch (const std::bad_alloc&) {
    return Status::FromCode(StatusCode::ResourceExhausted,
                            fmt::format("Out of memory indexing {0} PTU records", count));
  }
  return Status();
}

Status RecordBlocks::Read(Field field, uint64_t offset, uint64_t count, void* out,
                          const ScanImage* image) const {
  const std::vector<uint64_t>& before = IsMarkerField(field) ? markers_before_ : photons_before_;
  if (offset > before.back() || count > before.back() - offset)
    return Status::InvalidArgument("Too many events requested");
  if (count == 0) return Status();
  const bool needs_image =
      field == Field::kPhotonX || field == Field::kPhotonY || field == Field::kPhotonFrame;
  if (needs_image && image == nullptr) return Status::InvalidArgument("The file is no image");
  const auto& t = time_before_;
  try {
    switch (field) {
      case Field::kPhotonTime:
        ReadFieldOfLayout<Field::kPhotonTime, uint64_t>(layout_, records_, count_, before, t,
                                                         offset, count, out, nullptr);
        break;
      case Field::kPhotonDt:
        ReadFieldOfLayout<Field::kPhotonDt, uint16_t>(layout_, records_, count_, before, t,
                                                       offset, count, out, nullptr);
        break;
      case Field::kPhotonChannel:
        ReadFieldOfLayout<Field::kPhotonChannel, uint8_t>(layout_, records_, count_, before, t,
                                                           offset, count, out, nullptr);
        break;
      case Field::kPhotonX:
        ReadFieldOfLayout<Field::kPhotonX, uint16_t>(layout_, records_, count_, before, t,
                                                      offset, count, out, image);
        break;
      case Field::kPhotonY:
        ReadFieldOfLayout<Field::kPhotonY, uint16_t>(layout_, records_, count_, before, t,
                                                      offset, count, out, image);
        break;
      case Field::kPhotonFrame:
        ReadFieldOfLayout<Field::kPhotonFrame, uint32_t>(layout_, records_, count_, before, t,
                                                          offset, count, out, image);
        break;
      case Field::kMarkerTime:
        ReadFieldOfLayout<Field::kMarkerTime, uint64_t>(layout_, records_, count_, before, t,
                                                         offset, count, out, nullptr);
        break;
      case Field::kMarkerBits:
        ReadFieldOfLayout<Field::kMarkerBits, uint8_t>(layout_, records_, count_, before, t,
                                                        offset, count, out, nullptr);
        break;
    }
  } catch (const std::bad_alloc&) {
    return Status::FromCode(StatusCode::ResourceExhausted, "Out of memory decoding PTU records");
  }
  return Status();
}

}  // namespace nimbrel::d7::backend::ptu
