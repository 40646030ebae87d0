#include "lib/flim/statistics.h"

namespace nimbrel::flim {

Status CheckCountsFitSorted(const int32_t* counts, uint64_t pixels, uint64_t sorted_size) {
  uint64_t total = 0;
  for (uint64_t p = 0; p < pixels; ++p) {
    if (counts[p] < 0)
      return Status::InvalidArgument("Negative count {0} for pixel {1}", counts[p], p);
    total += static_cast<uint64_t>(counts[p]);
  }
  if (total > sorted_size)
    return Status::InvalidArgument("Counts add up to {0} values, but sorted holds only {1}", total,
                                   sorted_size);
  return Status();
}

}  // namespace nimbrel::flim
