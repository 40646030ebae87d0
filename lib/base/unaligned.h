// Reading a value from bytes at any address: file records and pages are
// packed, so their fields are not aligned for the type they hold.
#pragma once

#include <cstring>

namespace nimbrel::base {

template <typename T>
inline T LoadUnaligned(const void* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

}  // namespace nimbrel::base
