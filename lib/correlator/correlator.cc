#include "lib/correlator/correlator.h"

#include <cstring>
#include <vector>

namespace nimbrel::correlator {

size_t CorrelateTwoChannels(const uint64_t* times1, size_t n1, const uint64_t* times2,
                            size_t n2, int64_t* output) {
  // Without events on both channels there is no pair to report.
  if (n1 == 0 || n2 == 0) return 0;
  const size_t total = n1 + n2;
  // Channel changes alternate between forward and backward, so neither
  // kind exceeds half the merged length; one spare place lets the loop below
  // store every difference before deciding whether to keep it.
  std::vector<int64_t> backward(total / 2 + 1);
  int64_t* forward = output;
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
  // Branch-free merge: the comparison picks the event, and both lists are
  // written at every step but only advance on a change of channel.
  while (i < n1 && j < n2) {
    const uint64_t a = times1[i];
    const uint64_t b = times2[j];
    const bool take2 = b < a;
    const uint64_t time = take2 ? b : a;
    forward[forward_count] = static_cast<int64_t>(time - previous.time);
    backward[backward_count] = static_cast<int64_t>(previous.time - time);
    forward_count += (previous.channel == 1) & take2;
    backward_count += (previous.channel == 2) & !take2;
    i += !take2;
    j += take2;
    previous = {static_cast<uint16_t>(take2 ? 2 : 1), time};
  }
  // Only one channel is left: at most one more change of channel.
  if (i < n1) {
    if (previous.channel == 2) backward[backward_count++] = static_cast<int64_t>(previous.time - times1[i]);
  } else if (j < n2) {
    if (previous.channel == 1) forward[forward_count++] = static_cast<int64_t>(times2[j] - previous.time);
  }
  std::memcpy(output + forward_count, backward.data(), backward_count * sizeof(int64_t));
  return forward_count + backward_count;
}

}  // namespace nimbrel::correlator
