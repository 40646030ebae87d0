#include "lib/d7/backend/rux/tlzo.h"

#include <cstdint>
#include <cstring>

#include "lib/d7/backend/rux/lzo.h"

namespace nimbrel::d7::backend::rux {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kChunkHeaderSize = 4;
const StoreResult kDecodeError{kStoreFailure, "LZO decode error"};

uint16_t ReadU16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                               (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

// Chunks of these decoded lengths are stored with 16 planes, whatever the
// header says.
size_t PlanesOfChunk(size_t decoded_length, size_t header_planes) {
  return decoded_length == 49152 || decoded_length == 16384 ? 16 : header_planes;
}

// Planes back to elements; a plane count known at compile time (the common
// 4 and 16) lets the inner loop unroll.
template <size_t kPlanes>
void PlanesToElements(const char* source, size_t plane_size, char* destination, size_t planes) {
  const size_t n = kPlanes != 0 ? kPlanes : planes;
  for (size_t i = 0; i < plane_size; ++i) {
    char* out = destination + i * n;
    for (size_t r = 0; r < n; ++r) out[r] = source[r * plane_size + i];
  }
}

}  // namespace

void Transpose::Backward(const char* source, size_t length, char* destination, size_t planes) {
  if (planes == 0) {
    std::memcpy(destination, source, length);
    return;
  }
  const size_t plane_size = length / planes;
  if (planes == 4) {
    PlanesToElements<4>(source, plane_size, destination, planes);
  } else if (planes == 16) {
    PlanesToElements<16>(source, plane_size, destination, planes);
  } else {
    PlanesToElements<0>(source, plane_size, destination, planes);
  }
  const size_t body = plane_size * planes;
  std::memcpy(destination + body, source + body, length - body);
}

StoreResult DecodeTLZO(const std::string& container, std::string* out, size_t max_length) {
  if (container.size() < kHeaderSize) return kDecodeError;
  const size_t chunk_count = ReadU16(container, 4);
  const size_t planes = ReadU16(container, 6);

  // Walk the chunk headers first, so that a count beyond the data, or more
  // decoded bytes than the caller can hold, is caught before anything is
  // decoded. Each chunk must decode to exactly its declared length, so the
  // sum is the output's length.
  size_t at = kHeaderSize;
  size_t total = 0;
  for (size_t k = 0; k < chunk_count; ++k) {
    if (container.size() - at < kChunkHeaderSize) return kDecodeError;
    total += ReadU16(container, at);
    const size_t compressed = ReadU16(container, at + 2);
    if (container.size() - at - kChunkHeaderSize < compressed || total > max_length)
      return kDecodeError;
    at += kChunkHeaderSize + compressed;
  }

  // The output grows chunk by chunk, never ahead of what actually decoded:
  // damaged length fields cannot make it allocate gigabytes.
  out->clear();
  std::string chunk;
  at = kHeaderSize;
  for (size_t k = 0; k < chunk_count; ++k) {
    const size_t decoded = ReadU16(container, at);
    const size_t compressed = ReadU16(container, at + 2);
    chunk.resize(decoded);
    size_t length = decoded;
    if (DecodeLZO(container.data() + at + kChunkHeaderSize, compressed, chunk.data(), &length) !=
            kLzoOk ||
        length != decoded)
      return kDecodeError;
    const size_t out_offset = out->size();
    out->resize(out_offset + decoded);
    Transpose::Backward(chunk.data(), decoded, out->data() + out_offset,
                        PlanesOfChunk(decoded, planes));
    at += kChunkHeaderSize + compressed;
  }
  return kStoreOk;
}

std::string Unicode2Ansi(const std::string& text) {
  if (text.size() < 2 || text[1] != '\0') return text;
  std::string result;
  result.reserve((text.size() + 1) / 2);
  for (size_t i = 0; i < text.size(); i += 2) result.push_back(text[i]);
  return result;
}

}  // namespace nimbrel::d7::backend::rux
