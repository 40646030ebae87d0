// Counting long inputs on several threads: the samples are cut into
// consecutive pieces, counted on the task scheduler into one table per
// thread, and the tables are added up. Counts are integers, so the result is
// the same for any cut and any assignment of pieces to threads.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace nimbrel::histogram::internal {

// Shorter inputs are counted on the calling thread: they take less time
// than handing work to other threads. Every piece is at least this long.
inline constexpr uint64_t kMinPieceSamples = uint64_t{1} << 18;
// Pieces per thread: when the machine's other load holds up one thread, the
// others take over its remaining pieces, and the wait for the last piece
// stays short.
inline constexpr uint64_t kPiecesPerThread = 8;
// The tables are added up bin by bin: each thread's share of the samples is
// at least this many per bin, so that adding stays a small part of the work.
inline constexpr uint64_t kMinSamplesPerBin = 8;

// Calls count(first, length, table) for consecutive ranges covering [0, n),
// adding all samples to the `bins` counts at `counts`.
template <typename CountRange>
void CountInPieces(uint64_t n, uint64_t bins, int32_t* counts, CountRange count) {
  const uint64_t threads =
      static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (threads == 1 || n < 2 * kMinPieceSamples || n / kMinSamplesPerBin / bins < threads)
    return count(uint64_t{0}, n, counts);

  const uint64_t pieces = std::min(threads * kPiecesPerThread, n / kMinPieceSamples);
  const uint64_t size = n / pieces;  // the last piece takes the rest
  tbb::enumerable_thread_specific<std::vector<int32_t>> tables(
      [bins] { return std::vector<int32_t>(bins, 0); });
  tbb::parallel_for(
      tbb::blocked_range<uint64_t>(0, pieces, 1),
      [&](const tbb::blocked_range<uint64_t>& range) {
        int32_t* table = tables.local().data();
        for (uint64_t piece = range.begin(); piece != range.end(); ++piece) {
          const uint64_t first = piece * size;
          count(first, piece + 1 == pieces ? n - first : size, table);
        }
      },
      tbb::simple_partitioner());
  for (const std::vector<int32_t>& table : tables)
    for (uint64_t bin = 0; bin < bins; ++bin) counts[bin] += table[bin];
}

}  // namespace nimbrel::histogram::internal
