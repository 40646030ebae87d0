#include "lib/d7/backend/seven/page_record.h"

#include <cstring>

#include "lib/d7/backend/seven/wide_vectors.h"

#ifdef NIMBREL_SEVEN_WIDE_VECTORS
#include <immintrin.h>
#endif

#include "lib/d7/backend/seven/page_codec.h"

namespace nimbrel::d7::backend::seven {
namespace {

using base::TypeId;

constexpr int kMaxVarintBytes = 10;

// Reads a varint at *p (before end); false when it is cut off or too long.
bool ReadVarint(const uint8_t** p, const uint8_t* end, uint64_t* value) {
  uint64_t result = 0;
  for (int i = 0; i < kMaxVarintBytes && *p < end; ++i) {
    const uint8_t byte = *(*p)++;
    result |= uint64_t{byte & 0x7Fu} << (7 * i);
    if (byte < 0x80) {
      *value = result;
      return true;
    }
  }
  return false;
}

// Number of varints in a packed field: the bytes that end one. False when the
// last one is cut off; overlong varints are caught while decoding.
bool CountVarints(std::string_view bytes, size_t* count) {
  size_t ends = 0;
  size_t i = 0;
  // Eight bytes at a time: the ones without their high bit end a varint; a
  // multiplication sums their flags, with no population count instruction
  // needed.
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    const uint64_t flags = (~word & 0x8080808080808080ULL) >> 7;
    ends += static_cast<size_t>((flags * 0x0101010101010101ULL) >> 56);
  }
  for (; i < bytes.size(); ++i) ends += static_cast<uint8_t>(bytes[i]) < 0x80;
  *count = ends;
  return bytes.empty() || static_cast<uint8_t>(bytes.back()) < 0x80;
}

int64_t ZigZag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }
int64_t ZigZag32(uint64_t v) {
  const auto u = static_cast<uint32_t>(v);
  return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
}

#ifdef NIMBREL_SEVEN_WIDE_VECTORS
// GCC 12 takes the intrinsics' deliberately undefined registers for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Decodes the one- and two-byte varints of 16-bit differences 32 bytes at a
// time: the value that would begin at every byte is formed in a 16-bit lane,
// the lanes where varints do begin are squeezed together, and the
// differences are summed across lanes. Stops before a window that holds a
// longer varint or that reaches within 33 bytes of `end`, leaving those to
// the caller. *value is the running sum, *out the output position.
NIMBREL_SEVEN_WIDE_TARGET const uint8_t* UnpackDeltas16Wide(
    const uint8_t* p, const uint8_t* end, uint16_t* value, uint8_t** out) {
  const __m512i low7 = _mm512_set1_epi16(0x7F);
  const __m512i one = _mm512_set1_epi16(1);
  const __m512i lane = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                        16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  uint16_t sum = *value;
  uint8_t* target = *out;
  while (end - p >= 33) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const auto more = static_cast<uint32_t>(_mm256_movemask_epi8(bytes));
    const uint32_t ends = ~more;
    if (ends == 0) break;
    const int last = 31 - __builtin_clz(ends);
    const uint32_t within = last == 31 ? ~0u : (1u << (last + 1)) - 1;
    // A continuation byte followed by another: a varint of three bytes or more.
    if ((more & (more >> 1)) & (within >> 1)) break;
    const uint32_t starts = ((ends << 1) | 1u) & within;
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m512i low = _mm512_and_si512(_mm512_cvtepu8_epi16(bytes), low7);
    const __m512i high = _mm512_slli_epi16(_mm512_and_si512(_mm512_cvtepu8_epi16(next), low7), 7);
    const __m512i formed = _mm512_mask_add_epi16(low, more, low, high);
    const __m512i zigzag = _mm512_maskz_compress_epi16(starts, formed);
    __m512i delta = _mm512_xor_si512(_mm512_srli_epi16(zigzag, 1),
                                     _mm512_sub_epi16(_mm512_setzero_si512(),
                                                      _mm512_and_si512(zigzag, one)));
    for (int shift = 1; shift < 32; shift *= 2) {
      const __m512i from = _mm512_sub_epi16(lane, _mm512_set1_epi16(static_cast<int16_t>(shift)));
      const __mmask32 valid = _mm512_cmpge_epi16_mask(from, _mm512_setzero_si512());
      delta = _mm512_add_epi16(delta, _mm512_maskz_permutexvar_epi16(valid, from, delta));
    }
    delta = _mm512_add_epi16(delta, _mm512_set1_epi16(static_cast<int16_t>(sum)));
    const int count = __builtin_popcount(starts);
    _mm512_mask_storeu_epi16(target, count == 32 ? ~0u : (1u << count) - 1, delta);
    sum = static_cast<uint16_t>(
        _mm_cvtsi128_si32(_mm512_castsi512_si128(_mm512_permutexvar_epi16(
            _mm512_set1_epi16(static_cast<int16_t>(count - 1)), delta))));
    target += 2 * count;
    p += last + 1;
  }
  *value = sum;
  *out = target;
  return p;
}

#pragma GCC diagnostic pop
#endif

// Seed and successive differences, summed in 64 bits and truncated to T.
// Writes one element more than there are varints; false for an overlong one.
template <typename T, bool kLongs>
bool DecodeWireDeltas(int64_t seed, std::string_view packed, uint8_t* out) {
  uint64_t value = static_cast<uint64_t>(seed);
  auto put = [&](uint64_t v) {
    value += static_cast<uint64_t>(kLongs ? ZigZag64(v) : ZigZag32(v));
    const T element = static_cast<T>(value);
    std::memcpy(out, &element, sizeof(T));
    out += sizeof(T);
  };
  const T first = static_cast<T>(value);
  std::memcpy(out, &first, sizeof(T));
  out += sizeof(T);
  const auto* p = reinterpret_cast<const uint8_t*>(packed.data());
  const uint8_t* end = p + packed.size();
  while (p < end) {
#ifdef NIMBREL_SEVEN_WIDE_VECTORS
    if constexpr (sizeof(T) == 2 && !kLongs) {
      if (end - p >= 33 && HasWideVectors()) {
        auto sum = static_cast<uint16_t>(value);
        const uint8_t* stopped = UnpackDeltas16Wide(p, end, &sum, &out);
        value = sum;
        if (stopped != p) {
          p = stopped;
          continue;
        }
      }
    }
#endif
    // Eight one-byte varints at a time: the common case of small steps.
    uint64_t word = 0;
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0)) {
      for (int k = 0; k < 8; ++k) put((word >> (8 * k)) & 0xFF);
      p += 8;
      continue;
    }
    uint64_t v = p[0];
    if (v < 0x80) {
      p += 1;
    } else if (end - p >= 2 && p[1] < 0x80) {  // steps below 8192 in size
      v = (v & 0x7F) | (uint64_t{p[1]} << 7);
      p += 2;
    } else if (!ReadVarint(&p, end, &v)) {
      return false;
    }
    put(v);
  }
  return true;
}

bool IsEightBit(TypeId type) { return type == TypeId::INT8 || type == TypeId::UINT8; }

}  // namespace

bool PageRecord::ParseWire(std::string_view raw) {
  wire_ = Wire();
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  const uint8_t* end = p + raw.size();
  // FileEntry: exactly one field, data (2), length-delimited.
  uint64_t length = 0;
  if (p == end || *p++ != 0x12 || !ReadVarint(&p, end, &length) ||
      length != static_cast<uint64_t>(end - p)) {
    return false;
  }
  uint32_t seen = 0;  // field numbers met, each allowed once
  while (p < end) {
    const uint8_t tag = *p++;
    const uint32_t field = tag >> 3;
    if (tag >= 0x80 || field == 0 || (seen & (1u << field))) return false;
    seen |= 1u << field;
    uint64_t value = 0;
    if ((tag & 7) == 0) {
      if (!ReadVarint(&p, end, &value)) return false;
      if (field == 1) {
        wire_.dataset_id = static_cast<uint32_t>(value);
      } else if (field == 3) {
        wire_.seed = ZigZag64(value);
      } else {
        return false;
      }
      continue;
    }
    if ((tag & 7) != 2 || !ReadVarint(&p, end, &length) ||
        length > static_cast<uint64_t>(end - p)) {
      return false;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(p), length);
    p += length;
    switch (field) {
      case 4:
        wire_.integers = bytes;
        if (!CountVarints(bytes, &wire_.integer_count)) return false;
        break;
      case 5:
        wire_.longs = bytes;
        if (!CountVarints(bytes, &wire_.long_count)) return false;
        break;
      case 6:
        if (length % sizeof(float) != 0) return false;
        wire_.floats = bytes;
        break;
      case 7:
        if (length % sizeof(double) != 0) return false;
        wire_.doubles = bytes;
        break;
      case 8:
        wire_.raw_bytes = bytes;
        break;
      default:
        return false;
    }
  }
  return true;
}

PageRecord::Kind PageRecord::Parse(std::string_view raw) {
  from_wire_ = ParseWire(raw);
  if (from_wire_) return Kind::kData;
  if (!parsed_.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) return Kind::kMalformed;
  return parsed_.has_data() ? Kind::kData : Kind::kNotData;
}

bool PageRecord::FindStoredBytes(TypeId type, std::string_view head, size_t record_size,
                                 uint32_t* dataset_id, size_t* offset) {
  uint8_t tag = 0;
  switch (type) {
    case TypeId::INT8:
    case TypeId::UINT8: tag = 0x42; break;
    case TypeId::FLOAT32: tag = 0x32; break;
    case TypeId::FLOAT64: tag = 0x3A; break;
    default: return false;
  }
  const auto* begin = reinterpret_cast<const uint8_t*>(head.data());
  const uint8_t* p = begin;
  const uint8_t* end = p + head.size();
  // FileEntry.data spanning the record, an optional dataset_id, then the
  // page's field running to the record's end.
  uint64_t length = 0;
  if (p == end || *p++ != 0x12 || !ReadVarint(&p, end, &length) ||
      length != record_size - static_cast<size_t>(p - begin)) {
    return false;
  }
  uint64_t id = 0;
  if (p < end && *p == 0x08) {
    ++p;
    if (!ReadVarint(&p, end, &id) || id > UINT32_MAX) return false;
  }
  if (p == end || *p++ != tag || !ReadVarint(&p, end, &length) ||
      length != record_size - static_cast<size_t>(p - begin) ||
      length % base::sizeof_type_id(type) != 0 || (length == 0 && tag == 0x42)) {
    return false;
  }
  *dataset_id = static_cast<uint32_t>(id);
  *offset = static_cast<size_t>(p - begin);
  return true;
}

uint32_t PageRecord::dataset_id() const {
  return from_wire_ ? wire_.dataset_id : parsed_.data().dataset_id();
}

Status PageRecord::WireSize(TypeId type, size_t* size) const {
  const size_t element = base::sizeof_type_id(type);
  switch (type) {
    case TypeId::INT8:
    case TypeId::UINT8:
      if (!wire_.raw_bytes.empty()) {
        *size = wire_.raw_bytes.size();
        return Status();
      }
      [[fallthrough]];
    case TypeId::INT16:
    case TypeId::UINT16:
    case TypeId::INT32:
    case TypeId::UINT32:
      *size = (wire_.integer_count + 1) * element;
      return Status();
    case TypeId::INT64:
    case TypeId::UINT64:
      *size = (wire_.long_count + 1) * element;
      return Status();
    case TypeId::FLOAT32:
      *size = wire_.floats.size();
      return Status();
    case TypeId::FLOAT64:
      *size = wire_.doubles.size();
      return Status();
    default:
      return Status::InvalidArgument("Unsupported datatype {0}", base::TypeIdToString(type));
  }
}

Status PageRecord::DecodedSize(TypeId type, size_t* size) const {
  if (!from_wire_) return DecodedPageSize(type, parsed_.data(), size);
  return WireSize(type, size);
}

Status PageRecord::DecodeInto(TypeId type, uint8_t* out, size_t capacity) const {
  if (!from_wire_) return DecodePageInto(type, parsed_.data(), out, capacity);
  size_t size = 0;
  NIMBREL_RETURN_IF_ERROR(WireSize(type, &size));
  if (size > capacity) {
    return Status::InvalidFormat("Page of {0} bytes does not fit into {1} bytes", size, capacity);
  }
  if (IsEightBit(type) && !wire_.raw_bytes.empty()) {
    std::memcpy(out, wire_.raw_bytes.data(), size);
    return Status();
  }
  bool decoded = true;
  switch (type) {
    case TypeId::INT8: decoded = DecodeWireDeltas<int8_t, false>(wire_.seed, wire_.integers, out); break;
    case TypeId::UINT8: decoded = DecodeWireDeltas<uint8_t, false>(wire_.seed, wire_.integers, out); break;
    case TypeId::INT16: decoded = DecodeWireDeltas<int16_t, false>(wire_.seed, wire_.integers, out); break;
    case TypeId::UINT16: decoded = DecodeWireDeltas<uint16_t, false>(wire_.seed, wire_.integers, out); break;
    case TypeId::INT32: decoded = DecodeWireDeltas<int32_t, false>(wire_.seed, wire_.integers, out); break;
    case TypeId::UINT32: decoded = DecodeWireDeltas<uint32_t, false>(wire_.seed, wire_.integers, out); break;
    case TypeId::INT64: decoded = DecodeWireDeltas<int64_t, true>(wire_.seed, wire_.longs, out); break;
    case TypeId::UINT64: decoded = DecodeWireDeltas<uint64_t, true>(wire_.seed, wire_.longs, out); break;
    case TypeId::FLOAT32:
      if (size > 0) std::memcpy(out, wire_.floats.data(), size);
      break;
    case TypeId::FLOAT64:
      if (size > 0) std::memcpy(out, wire_.doubles.data(), size);
      break;
    default: break;
  }
  if (!decoded) return Status::InvalidFormat("Page holds a malformed varint");
  return Status();
}

}  // namespace nimbrel::d7::backend::seven
