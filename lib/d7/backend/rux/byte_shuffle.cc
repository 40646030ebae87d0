#include "lib/d7/backend/rux/byte_shuffle.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace nimbrel::d7::backend::rux {
namespace {

constexpr size_t kElementSize = 8;
constexpr size_t kPlaneSize = kShuffleBlockSize / kElementSize;  // 2048

// Transposes the 8x8 byte matrix whose rows are the eight words (byte j of
// row i becomes byte i of row j) by swapping ever smaller off-diagonal blocks.
inline void Transpose8x8(uint64_t rows[8]) {
  for (int i = 0; i < 4; ++i) {
    const uint64_t t = ((rows[i] >> 32) ^ rows[i + 4]) & 0x00000000FFFFFFFFull;
    rows[i] ^= t << 32;
    rows[i + 4] ^= t;
  }
  for (int i : {0, 1, 4, 5}) {
    const uint64_t t = ((rows[i] >> 16) ^ rows[i + 2]) & 0x0000FFFF0000FFFFull;
    rows[i] ^= t << 16;
    rows[i + 2] ^= t;
  }
  for (int i : {0, 2, 4, 6}) {
    const uint64_t t = ((rows[i] >> 8) ^ rows[i + 1]) & 0x00FF00FF00FF00FFull;
    rows[i] ^= t << 8;
    rows[i + 1] ^= t;
  }
}

// One block: elements -> planes. Eight elements at a time become one word
// in each of the eight planes. Rows are little-endian words.
void ShuffleBlock(const char* in, char* out) {
  uint64_t rows[8];
  for (size_t c = 0; c < kPlaneSize; c += 8) {
    std::memcpy(rows, in + c * kElementSize, sizeof rows);
    Transpose8x8(rows);
    for (size_t r = 0; r < kElementSize; ++r)
      std::memcpy(out + r * kPlaneSize + c, &rows[r], sizeof(uint64_t));
  }
}

void UnshuffleBlock(const char* in, char* out) {
  uint64_t rows[8];
  for (size_t c = 0; c < kPlaneSize; c += 8) {
    for (size_t r = 0; r < kElementSize; ++r)
      std::memcpy(&rows[r], in + r * kPlaneSize + c, sizeof(uint64_t));
    Transpose8x8(rows);
    std::memcpy(out + c * kElementSize, rows, sizeof rows);
  }
}

template <void (*Block)(const char*, char*)>
void ForEachBlock(const char* source, size_t length, char* destination) {
  const size_t whole = length - length % kShuffleBlockSize;
  for (size_t at = 0; at < whole; at += kShuffleBlockSize) Block(source + at, destination + at);
  if (length > whole) std::memcpy(destination + whole, source + whole, length - whole);
}

}  // namespace

void ShuffleBytes(const char* source, size_t length, char* destination) {
  ForEachBlock<ShuffleBlock>(source, length, destination);
}

void UnshuffleBytes(const char* source, size_t length, char* destination) {
  ForEachBlock<UnshuffleBlock>(source, length, destination);
}

}  // namespace nimbrel::d7::backend::rux
