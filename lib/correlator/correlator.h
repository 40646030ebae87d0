// Time differences between neighbouring photons of two detection channels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::correlator {

struct PhotonEvent {
  uint16_t channel;  // 1 or 2
  uint64_t time;
};

// Merges the time-ordered channel-1 events `times1` and channel-2 events
// `times2` (on equal times channel 1 first) and, for each pair of
// neighbouring events from different channels, takes the channel-2 time minus
// the channel-1 time (computed modulo 2^64, read as signed). Writes first the
// differences of the pairs where channel 1 comes first ("forward"), then
// those where channel 2 comes first ("backward"), each in merged order, and
// returns how many it wrote. `output` needs room for n1 + n2 values.
size_t CorrelateTwoChannels(const uint64_t* times1, size_t n1, const uint64_t* times2, size_t n2,
                            int64_t* output);

}  // namespace nimbrel::correlator
