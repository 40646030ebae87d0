// The byte shuffle of version-2 values.
//
// Every whole 16384-byte block is read as 2048 elements of 8 bytes and
// rewritten as 8 planes of 2048 bytes (byte r of element c goes to
// r * 2048 + c), so that bytes of equal significance compress together. The
// tail after the last whole block is kept as it is.
#pragma once

#include <cstddef>

namespace nimbrel::d7::backend::rux {

constexpr size_t kShuffleBlockSize = 16384;

// `source` and `destination` hold `length` bytes each and must not overlap.
void ShuffleBytes(const char* source, size_t length, char* destination);
void UnshuffleBytes(const char* source, size_t length, char* destination);

}  // namespace nimbrel::d7::backend::rux
