#include "lib/d7/backend/rux/lzo.h"

#include <cstdint>
#include <cstring>

namespace nimbrel::d7::backend::rux {
namespace {

// Instruction bytes (t is the byte, "trailing" the 0 to 3 literals copied
// after a match, taken from the low two bits of its last distance byte):
//   0..15 after a match with trailing literals: 2-byte match, distance
//         1 + (t >> 2) + (next << 2)
//   0..15 after a literal run: 3-byte match, distance 2049 + (t >> 2) + (next << 2)
//   0..15 otherwise: a literal run of t + 3 bytes (t == 0: extended length)
//   16..31  long-distance match; distance field 0 marks the end of the stream
//   32..63  medium-distance match
//   64..255 short match, length (t >> 5) + 1
class Decoder {
 public:
  Decoder(const uint8_t* in, size_t in_length, uint8_t* out, size_t out_length)
      : ip_(in), ip_end_(in + in_length), out_(out), op_(out), op_end_(out + out_length) {}

  int Run();
  size_t decoded() const { return static_cast<size_t>(op_ - out_); }

 private:
  bool Has(size_t n) const { return static_cast<size_t>(ip_end_ - ip_) >= n; }

  // A run of zero bytes adds 255 each; the closing non-zero byte adds itself.
  bool ReadLength(size_t base, size_t* length) {
    size_t extra = 0;
    while (Has(1) && *ip_ == 0) {
      extra += 255;
      ++ip_;
    }
    if (!Has(1)) return false;
    *length = base + extra + *ip_++;
    return true;
  }

  bool CopyLiterals(size_t n) {
    if (!Has(n) || static_cast<size_t>(op_end_ - op_) < n) return false;
    std::memcpy(op_, ip_, n);
    ip_ += n;
    op_ += n;
    return true;
  }

  bool CopyMatch(size_t distance, size_t length) {
    if (distance > static_cast<size_t>(op_ - out_)) return false;
    if (static_cast<size_t>(op_end_ - op_) < length) return false;
    const uint8_t* from = op_ - distance;
    if (distance >= length) {
      std::memcpy(op_, from, length);
      op_ += length;
    } else {
      // Overlapping: the copy repeats the last `distance` bytes.
      for (size_t i = 0; i < length; ++i) *op_++ = *from++;
    }
    return true;
  }

  // Decodes one match instruction `t` (16 or more, or below 16 right after
  // trailing literals). Sets *trailing, or *end at the end marker.
  int Match(unsigned t, unsigned* trailing, bool* end);

  const uint8_t* ip_;
  const uint8_t* const ip_end_;
  uint8_t* const out_;
  uint8_t* op_;
  uint8_t* const op_end_;
};

int Decoder::Match(unsigned t, unsigned* trailing, bool* end) {
  size_t distance = 0;
  size_t length = 0;
  if (t >= 64) {
    if (!Has(1)) return kLzoError;
    distance = 1 + ((t >> 2) & 7) + (size_t{*ip_++} << 3);
    length = (t >> 5) + 1;
    *trailing = t & 3;
  } else if (t >= 32) {
    length = t & 31;
    if (length == 0 && !ReadLength(31, &length)) return kLzoError;
    if (!Has(2)) return kLzoError;
    distance = 1 + (ip_[0] >> 2) + (size_t{ip_[1]} << 6);
    *trailing = ip_[0] & 3;
    ip_ += 2;
    length += 2;
  } else if (t >= 16) {
    const size_t high = size_t{t & 8} << 11;
    length = t & 7;
    if (length == 0 && !ReadLength(7, &length)) return kLzoError;
    if (!Has(2)) return kLzoError;
    const size_t low = (ip_[0] >> 2) + (size_t{ip_[1]} << 6);
    *trailing = ip_[0] & 3;
    ip_ += 2;
    if (high == 0 && low == 0) {
      *end = true;
      return length == 1 ? kLzoOk : kLzoBadEndMarker;
    }
    distance = high + low + 0x4000;
    length += 2;
  } else {
    if (!Has(1)) return kLzoError;
    distance = 1 + (t >> 2) + (size_t{*ip_++} << 2);
    length = 2;
    *trailing = t & 3;
  }
  return CopyMatch(distance, length) ? kLzoOk : kLzoError;
}

int Decoder::Run() {
  if (!Has(1)) return kLzoError;
  unsigned t = 0;
  bool pending_match = false;  // t holds a match instruction to decode next
  if (*ip_ > 17) {
    // An initial literal run must be followed by a proper match.
    if (!CopyLiterals(*ip_++ - 17u) || !Has(1)) return kLzoError;
    t = *ip_++;
    if (t < 16) return kLzoError;
    pending_match = true;
  }
  for (;;) {
    if (!pending_match) {
      if (!Has(1)) return kLzoError;
      t = *ip_++;
      if (t < 16) {
        size_t run = t;
        if (run == 0 && !ReadLength(15, &run)) return kLzoError;
        if (!CopyLiterals(run + 3) || !Has(1)) return kLzoError;
        t = *ip_++;
        if (t < 16) {
          // A 3-byte match right after a literal run.
          if (!Has(1)) return kLzoError;
          const size_t distance = 1 + 0x0800 + (t >> 2) + (size_t{*ip_++} << 2);
          if (!CopyMatch(distance, 3)) return kLzoError;
          const unsigned trailing = t & 3;
          if (trailing == 0) continue;
          if (!CopyLiterals(trailing) || !Has(1)) return kLzoError;
          t = *ip_++;
        }
      }
    }
    pending_match = false;
    // A chain of matches, each followed by up to three literals.
    for (;;) {
      unsigned trailing = 0;
      bool end = false;
      const int result = Match(t, &trailing, &end);
      if (result != kLzoOk || end) return result;
      if (trailing == 0) break;
      if (!CopyLiterals(trailing) || !Has(1)) return kLzoError;
      t = *ip_++;
    }
  }
}

}  // namespace

int DecodeLZO(const char* source, size_t source_length, char* destination,
              size_t* destination_length) {
  Decoder decoder(reinterpret_cast<const uint8_t*>(source), source_length,
                  reinterpret_cast<uint8_t*>(destination), *destination_length);
  const int result = decoder.Run();
  if (result == kLzoOk) *destination_length = decoder.decoded();
  return result;
}

bool DecodeLZO(const std::string& source, std::string* destination) {
  destination->resize(source.size() * 10);
  size_t length = destination->size();
  if (DecodeLZO(source.data(), source.size(), destination->data(), &length) != kLzoOk) length = 0;
  destination->resize(length);
  return !destination->empty();
}

}  // namespace nimbrel::d7::backend::rux
