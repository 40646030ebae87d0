#include "lib/d7/backend/seven/packed_varints.h"

#include <cstring>

#include "lib/d7/backend/seven/wide_vectors.h"

#ifdef NIMBREL_SEVEN_WIDE_VECTORS
#include <immintrin.h>
#endif

namespace nimbrel::d7::backend::seven {
namespace {

constexpr int kMaxVarintBytes = 10;

}  // namespace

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

namespace {

int64_t ZigZag32(uint64_t v) {
  const auto u = static_cast<uint32_t>(v);
  return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
}

#ifdef NIMBREL_SEVEN_WIDE_VECTORS
// GCC 12 takes the intrinsics' deliberately undefined registers for
// uninitialised values.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Decodes the one- and two-byte varints of 16-bit differences 32 bytes at a
// time: the value that would begin at every byte is formed in a 16-bit lane,
// the lanes where varints do begin are squeezed together, and the
// differences are summed across lanes. Stops before a window that holds a
// longer varint or that reaches within 33 bytes of `end`, leaving those to
// the caller. *value is the running sum, *out the output position.
NIMBREL_SEVEN_WIDE_TARGET const uint8_t* UnpackDeltas16Wide(const uint8_t* p, const uint8_t* end,
                                                            uint16_t* value, uint8_t** out) {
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
    __m512i delta =
        _mm512_xor_si512(_mm512_srli_epi16(zigzag, 1),
                         _mm512_sub_epi16(_mm512_setzero_si512(), _mm512_and_si512(zigzag, one)));
    for (int shift = 1; shift < 32; shift *= 2) {
      const __m512i from = _mm512_sub_epi16(lane, _mm512_set1_epi16(static_cast<int16_t>(shift)));
      const __mmask32 valid = _mm512_cmpge_epi16_mask(from, _mm512_setzero_si512());
      delta = _mm512_add_epi16(delta, _mm512_maskz_permutexvar_epi16(valid, from, delta));
    }
    delta = _mm512_add_epi16(delta, _mm512_set1_epi16(static_cast<int16_t>(sum)));
    const int count = __builtin_popcount(starts);
    _mm512_mask_storeu_epi16(target, count == 32 ? ~0u : (1u << count) - 1, delta);
    sum = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(
        _mm512_permutexvar_epi16(_mm512_set1_epi16(static_cast<int16_t>(count - 1)), delta))));
    target += 2 * count;
    p += last + 1;
  }
  *value = sum;
  *out = target;
  return p;
}

#pragma GCC diagnostic pop
#endif

}  // namespace

template <typename T, bool kLongs>
bool DecodePackedDeltas(int64_t seed, std::string_view packed, uint8_t* out) {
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

template bool DecodePackedDeltas<int8_t, false>(int64_t, std::string_view, uint8_t*);
template bool DecodePackedDeltas<uint8_t, false>(int64_t, std::string_view, uint8_t*);
template bool DecodePackedDeltas<int16_t, false>(int64_t, std::string_view, uint8_t*);
template bool DecodePackedDeltas<uint16_t, false>(int64_t, std::string_view, uint8_t*);
template bool DecodePackedDeltas<int32_t, false>(int64_t, std::string_view, uint8_t*);
template bool DecodePackedDeltas<uint32_t, false>(int64_t, std::string_view, uint8_t*);
template bool DecodePackedDeltas<int64_t, true>(int64_t, std::string_view, uint8_t*);
template bool DecodePackedDeltas<uint64_t, true>(int64_t, std::string_view, uint8_t*);

}  // namespace nimbrel::d7::backend::seven
