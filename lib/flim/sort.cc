#include "lib/flim/sort.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <limits>

#include "lib/flim/photon_pixels.h"
#include "lib/flim/segment_sort.h"

namespace nimbrel::flim {

using histogram::Histogram2D;
using Count = Histogram2D::Count;

namespace {

constexpr Count kMaxCount = std::numeric_limits<Count>::max();

// Counting and placing split the photons into consecutive chunks, worked on
// concurrently, each with a count table of its own. A chunk must be long
// enough to pay for its table, and the tables of all chunks together no
// larger than the photons themselves.
constexpr uint64_t kMinChunkPhotons = uint64_t{1} << 16;
// More chunks than threads let an idle thread take over the work of one that
// the machine's other load holds up.
constexpr uint64_t kChunksPerThread = 2;

struct Chunks {
  uint64_t count;
  uint64_t size;  // photons per chunk; the last one takes the rest
  uint64_t begin(uint64_t chunk) const { return chunk * size; }
  uint64_t end(uint64_t chunk, uint64_t n) const {
    return chunk + 1 == count ? n : begin(chunk + 1);
  }
};

Chunks SplitPhotons(uint64_t n, uint64_t pixels) {
  const uint64_t threads =
      static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  uint64_t count = std::min(threads == 1 ? 1 : threads * kChunksPerThread, n / kMinChunkPhotons);
  if (pixels != 0) count = std::min(count, n / pixels);
  count = std::max<uint64_t>(count, 1);
  return {count, n / count};
}

// Runs body(chunk) for every chunk, concurrently.
template <typename Body>
void ForEachChunk(const Chunks& chunks, Body body) {
  tbb::parallel_for(
      tbb::blocked_range<uint64_t>(0, chunks.count, 1),
      [&](const tbb::blocked_range<uint64_t>& range) {
        for (uint64_t chunk = range.begin(); chunk != range.end(); ++chunk) body(chunk);
      },
      tbb::simple_partitioner());
}

// Adds the photons of chunk `chunk` to `counts`.
void CountChunk(const Histogram2D& grid, const Chunks& chunks, uint64_t chunk, uint64_t n,
                const uint16_t* x, const uint16_t* y, Count* counts) {
  const uint64_t begin = chunks.begin(chunk);
  ForEachPhotonPixel(grid, chunks.end(chunk, n) - begin, x + begin, y + begin,
                     [counts](uint64_t, uint64_t p) { ++counts[p]; });
}

}  // namespace

Status CountPhotons(uint64_t n, const uint16_t* x, const uint16_t* y, Histogram2D* histogram) {
  histogram->Clear();
  Count* counts = histogram->counts();
  const uint64_t pixels = histogram->size();
  // Up to this many photons neither a pixel nor the total can overflow, so
  // the common case counts without a check per photon.
  if (n <= static_cast<uint64_t>(kMaxCount)) {
    const Chunks chunks = SplitPhotons(n, pixels);
    // Chunk 0 counts into the histogram, the others into tables added to it.
    std::vector<std::vector<Count>> tables(chunks.count - 1);
    ForEachChunk(chunks, [&](uint64_t chunk) {
      Count* target = counts;
      if (chunk > 0) {
        tables[chunk - 1].assign(pixels, 0);
        target = tables[chunk - 1].data();
      }
      CountChunk(*histogram, chunks, chunk, n, x, y, target);
    });
    for (const std::vector<Count>& table : tables)
      for (uint64_t p = 0; p < pixels; ++p) counts[p] += table[p];
    return Status();
  }
  uint64_t total = 0;
  bool overflow = false;
  ForEachPhotonPixel(*histogram, n, x, y, [&](uint64_t, uint64_t p) {
    if (counts[p] == kMaxCount || total == static_cast<uint64_t>(kMaxCount)) {
      overflow = true;
      return;
    }
    ++counts[p];
    ++total;
  });
  if (overflow)
    return Status::InvalidArgument("More than {0} photons fall into the pixel grid", kMaxCount);
  return Status();
}

uint64_t TotalCount(const Histogram2D& histogram) {
  const Count* counts = histogram.counts();
  uint64_t total = 0;
  for (uint64_t p = 0; p < histogram.size(); ++p) total += static_cast<uint64_t>(counts[p]);
  return total;
}

void SortByHistogram(uint64_t n, const uint16_t* x, const uint16_t* y, const uint16_t* t,
                     const Histogram2D& histogram, uint16_t* destination) {
  const uint64_t pixels = histogram.size();
  const Count* counts = histogram.counts();
  const Chunks chunks = SplitPhotons(n, pixels);

  // ends[c][p] starts as the end of chunk c's part of pixel p's segment:
  // the chunks' parts follow each other in chunk order. Placing a photon
  // moves it back by one. The order within a segment does not matter, since
  // each segment is sorted afterwards.
  std::vector<std::vector<Count>> ends(chunks.count);
  ends.back().resize(pixels);
  Count sum = 0;
  for (uint64_t p = 0; p < pixels; ++p) {
    sum += counts[p];
    ends.back()[p] = sum;
  }
  if (chunks.count > 1) {
    // Each earlier chunk's part ends where the next chunk's part begins.
    ForEachChunk(chunks, [&](uint64_t chunk) {
      if (chunk == 0) return;
      ends[chunk - 1].assign(pixels, 0);
      CountChunk(histogram, chunks, chunk, n, x, y, ends[chunk - 1].data());
    });
    for (uint64_t chunk = chunks.count - 1; chunk > 0; --chunk)
      for (uint64_t p = 0; p < pixels; ++p)
        ends[chunk - 1][p] = ends[chunk][p] - ends[chunk - 1][p];
  }
  ForEachChunk(chunks, [&](uint64_t chunk) {
    const uint64_t begin = chunks.begin(chunk);
    Count* end = ends[chunk].data();
    const uint16_t* chunk_t = t + begin;
    ForEachPhotonPixel(histogram, chunks.end(chunk, n) - begin, x + begin, y + begin,
                       [end, destination, chunk_t](uint64_t i, uint64_t p) {
                         destination[--end[p]] = chunk_t[i];
                       });
  });
  // After placing, chunk 0's ends are the segment starts.
  const Count* starts = ends.front().data();

  tbb::enumerable_thread_specific<SegmentSorter> sorters;
  tbb::parallel_for(
      tbb::blocked_range<uint64_t>(0, pixels, 1),
      [&](const tbb::blocked_range<uint64_t>& range) {
        SegmentSorter& sorter = sorters.local();
        for (uint64_t p = range.begin(); p != range.end(); ++p) {
          if (counts[p] < 2) continue;
          sorter.Sort(destination + starts[p], static_cast<uint64_t>(counts[p]));
        }
      },
      tbb::auto_partitioner());
}

Status Sort(uint64_t n, const uint16_t* x, double x_min, double x_max, uint64_t x_bins,
            const uint16_t* y, double y_min, double y_max, uint64_t y_bins, const uint16_t* t,
            std::unique_ptr<SortResult>* result) {
  auto sort = std::make_unique<SortResult>(x_min, x_max, x_bins, y_min, y_max, y_bins);
  NIMBREL_RETURN_IF_ERROR(CountPhotons(n, x, y, &sort->histogram));
  sort->sorted.resize(TotalCount(sort->histogram));
  SortByHistogram(n, x, y, t, sort->histogram, sort->sorted.data());
  *result = std::move(sort);
  return Status();
}

}  // namespace nimbrel::flim
