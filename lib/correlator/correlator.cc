#include "lib/correlator/correlator.h"

#include <algorithm>
#include <cstring>

namespace nimbrel::correlator {

size_t CorrelateTwoChannels(const uint64_t* times1, size_t n1, const uint64_t* times2, size_t n2,
                            int64_t* output) {
  // Without events on both channels there is no pair to report.
  if (n1 == 0 || n2 == 0) return 0;
  // The forward differences grow from the front of the output, the backward
  // ones from its back. Together they number at most n1 + n2 - 1, one per
  // neighbour pair, so a place written but not kept (the loop below writes
  // both at every step and keeps at most one) never holds a kept value.
  const size_t total = n1 + n2;
  int64_t* const forward = output;
  int64_t* const backward_end = output + total;  // backward k lives at end[-1 - k]
  size_t forward_count = 0;
  size_t backward_count = 0;

  size_t i = 0;
  size_t j = 0;
  PhotonEvent previous;
  // The first event has no neighbour before it.
  if (times2[0] < times1[0]) {
    previous = {2, times2[j++]};
  } else {
    previous = {1, times1[i++]};
  }
  // Branch-free merge: the comparison picks the event; on equal times
  // channel 1 comes first.
  while (i < n1 && j < n2) {
    const uint64_t a = times1[i];
    const uint64_t b = times2[j];
    const bool take2 = b < a;
    const uint64_t time = take2 ? b : a;
    forward[forward_count] = static_cast<int64_t>(time - previous.time);
    backward_end[-1 - static_cast<ptrdiff_t>(backward_count)] =
        static_cast<int64_t>(previous.time - time);
    forward_count += (previous.channel == 1) & take2;
    backward_count += (previous.channel == 2) & !take2;
    i += !take2;
    j += take2;
    previous = {static_cast<uint16_t>(take2 ? 2 : 1), time};
  }
  // Only one channel is left: at most one more change of channel.
  if (i < n1 && previous.channel == 2) {
    backward_end[-1 - static_cast<ptrdiff_t>(backward_count++)] =
        static_cast<int64_t>(previous.time - times1[i]);
  } else if (j < n2 && previous.channel == 1) {
    forward[forward_count++] = static_cast<int64_t>(times2[j] - previous.time);
  }
  // Put the backward differences in merged order right after the forward ones.
  int64_t* const backward = backward_end - backward_count;
  std::reverse(backward, backward_end);
  std::memmove(forward + forward_count, backward, backward_count * sizeof(int64_t));
  return forward_count + backward_count;
}

}  // namespace nimbrel::correlator
