// Reading raw TDC words from a file descriptor straight into caller memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/status.h"

namespace nimbrel::tdc {

// Destinations of raw reads must start on a page boundary.
inline constexpr size_t kRawReadAlignment = 4096;

// Issues one read(2) of `nbytes` bytes from `fd` into `destination`, which has
// room for `capacity` bytes. Fails with "Unaligned access" when `destination`
// is not page aligned and refuses a request larger than `capacity`; in both
// cases nothing is read. Otherwise `*result` is the read result: the bytes
// transferred, 0 at end of file, -1 on an operating-system error (which is
// not a failure of this function). There is no retry on a short read.
Status ReadRaw(int fd, void* destination, size_t capacity, size_t nbytes, int32_t* result);

}  // namespace nimbrel::tdc
