// Rapid lifetime determination: a lifetime from two adjacent gates of equal
// width on the tail of a decay, with no iteration.
#pragma once

#include <cstdint>

namespace nimbrel::flim {

// The background per bin: the mean of the bins wholly before `rise_start`
// (0 when there are none).
double EarlyBackground(const double* histogram, uint64_t bins, double rise_start);

// The lifetime, in bins, from the photons of the two gates that split the
// bins from `tail_start` to the end in halves, each less `background` per
// bin: width / ln(first / second). Returns `fallback` when the gates cannot
// tell (fewer than two bins, a gate without photons, no decrease).
double RapidLifetime(const double* histogram, uint64_t bins, double tail_start, double background,
                     double fallback);

}  // namespace nimbrel::flim
