// ChunkReader: reads records of a dataset stored in compressed chunks that
// span whole records. The raw chunks are fetched from the file in order and
// decoded (deflate, byte shuffle) on the task scheduler, several at a time,
// straight into the caller's memory. The HDF5 library is called from one
// thread at a time only; decoding does not call it.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/d7/dataset_info.h"

namespace nimbrel::d7::backend::hdf {

class ChunkReader {
 public:
  // A reader for `dataset`, or one that is not usable() when the dataset is
  // not chunked by whole records, stores another type than `memory_type`,
  // has no filter, or has a filter other than shuffle and deflate.
  static ChunkReader ForDataset(hid_t dataset, hid_t memory_type, const DatasetInfo& info);

  bool usable() const { return chunk_records_ > 0; }

  // Copies records [offset, offset + count) of `info` into `out`. False,
  // with `out` partly written, when a chunk of the range is not stored or
  // does not decode as expected: the library's own read then delivers the
  // fill value or reports the damage.
  bool Read(hid_t dataset, const DatasetInfo& info, uint64_t offset, size_t count,
            void* out) const;

 private:
  uint64_t chunk_records_ = 0;          // 0: not usable
  size_t element_size_ = 0;
  std::vector<H5Z_filter_t> filters_;  // in the order they were applied on writing
};

}  // namespace nimbrel::d7::backend::hdf
