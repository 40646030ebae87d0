#include "lib/tdc/raw_read.h"

#include <unistd.h>

namespace nimbrel::tdc {

Status ReadRaw(int fd, void* destination, size_t capacity, size_t nbytes, int32_t* result) {
  if (reinterpret_cast<uintptr_t>(destination) % kRawReadAlignment != 0)
    return Status::InvalidArgument("Unaligned access");
  if (nbytes > capacity)
    return Status::InvalidArgument(
        "Read of {0} bytes does not fit the {1} bytes left in the buffer", nbytes, capacity);
  // Linux transfers at most 0x7ffff000 bytes per read, so the count fits.
  *result = static_cast<int32_t>(::read(fd, destination, nbytes));
  return Status();
}

}  // namespace nimbrel::tdc
