// Code-density calibration of TDC fine codes.
//
// A ring holds the n most recent fine codes and a histogram counts them. The
// share P[k] of code k among them is the width of its sub-interval of the
// coarse period, and the edge Q[k] = P[k] + P[k+1] + ... is the sub-interval's
// upper end, so code k covers [Q[k+1], Q[k]] and Q[0] = 1. Every rendered code
// replaces the oldest ring entry; the tables follow the ring every b pushes
// (never when b is 0).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel::tdc {

template <typename Blurer>
class TdcFineRenderer {
 public:
  // Seeds the ring with the n codes at `codes`. Codes range over 0..max_code,
  // which sizes the histogram and the tables. Requires 1 <= n < 2^32 and
  // every code at most max_code.
  TdcFineRenderer(int32_t blur, const uint16_t* codes, size_t n, size_t b, size_t max_code)
      : blurer_(blur),
        rebuild_interval_(b),
        ring_(codes, codes + n),
        histogram_(max_code + 1, 0),
        edges_(max_code + 1) {
    for (uint16_t code : ring_) ++histogram_[code];
    BuildTables();
  }

  // Replaces the oldest ring entry with `code` (at most max_code).
  [[gnu::always_inline]] void PushSeed(uint16_t code) {
    --histogram_[ring_[ring_position_]];
    ++histogram_[code];
    ring_[ring_position_] = code;
    if (++ring_position_ == ring_.size()) ring_position_ = 0;
    if (++push_count_ == rebuild_interval_) {
      push_count_ = 0;
      BuildTables();
    }
  }

  // The event's place t in the coarse period, measured down from its end:
  // Q[k] - f * P[k] with the blurer's next fraction f, in one rounding. The
  // code is then pushed.
  [[gnu::always_inline]] double Render(uint16_t code) {
    const Edge& edge = edges_[code];
    const double t = std::fma(-blurer_.Next(), edge.density, edge.upper);
    PushSeed(code);
    return t;
  }

  double density(size_t code) const { return edges_[code].density; }
  double edge(size_t code) const { return edges_[code].upper; }
  const std::vector<uint32_t>& histogram() const { return histogram_; }
  // The ring from its oldest entry to its newest.
  std::vector<uint16_t> ring() const {
    std::vector<uint16_t> ordered(ring_.begin() + ring_position_, ring_.end());
    ordered.insert(ordered.end(), ring_.begin(), ring_.begin() + ring_position_);
    return ordered;
  }

 private:
  // P[k] and Q[k] side by side: rendering reads both for one code.
  struct Edge {
    double upper;    // Q[k]
    double density;  // P[k]
  };

  void BuildTables() {
    // Cumulative counts from the top code down; the ring size bounds them.
    uint32_t cumulative = 0;
    for (size_t k = histogram_.size(); k-- > 0;) {
      cumulative += histogram_[k];
      edges_[k].upper = cumulative;
    }
    const double reciprocal = 1.0 / static_cast<double>(cumulative);
    for (size_t k = 0; k < edges_.size(); ++k) {
      edges_[k].density = static_cast<double>(histogram_[k]) * reciprocal;
      edges_[k].upper *= reciprocal;
    }
  }

  Blurer blurer_;
  size_t ring_position_ = 0;  // oldest entry
  uint64_t push_count_ = 0;   // since the last table build
  uint64_t rebuild_interval_;
  std::vector<uint16_t> ring_;
  std::vector<uint32_t> histogram_;
  std::vector<Edge> edges_;
};

}  // namespace nimbrel::tdc
