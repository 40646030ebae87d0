// The chunked, plane-shuffled LZO container of version-1 values and pages,
// and the de-shuffle it uses.
//
// Container (unsigned 16-bit little-endian fields): 4 bytes not interpreted,
// chunk count n, plane count E, then n chunks of
//   decoded length D, compressed length Z, Z bytes of LZO1X data.
// Each chunk decodes to D bytes stored as planes; chunks of 49152 and 16384
// bytes always use 16 planes, others E.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "lib/d7/backend/rux/store_result.h"

namespace nimbrel::d7::backend::rux {

struct Transpose {
  // The first planes * (length / planes) bytes of `source` are `planes`
  // planes of length / planes bytes; destination byte planes * i + r is
  // source byte r * (length / planes) + i. The rest is copied unchanged, as
  // is everything when planes is 0.
  static void Backward(const char* source, size_t length, char* destination, size_t planes);
};

// -1 "LZO decode error" for a damaged container, and for one whose chunks
// declare more than `max_length` decoded bytes in all: that is refused before
// anything is decoded, so a small container cannot claim gigabytes.
StoreResult DecodeTLZO(const std::string& container, std::string* out,
                       size_t max_length = std::numeric_limits<size_t>::max());

// A name stored as UTF-16LE with characters below 256 becomes 8-bit text; a
// name whose second byte is not 0 (or shorter than 2 bytes) is kept.
std::string Unicode2Ansi(const std::string& text);

}  // namespace nimbrel::d7::backend::rux
