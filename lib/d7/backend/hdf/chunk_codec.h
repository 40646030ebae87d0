// ChunkCodec: moves whole compressed chunks of a dataset chunked by whole
// records between the file and the caller's memory, coding them (byte
// shuffle, deflate) on the task scheduler several at a time. Chunks go to and
// from the file in order on one thread at a time; coding does not call the
// HDF5 library. Both directions produce and accept exactly what the library's
// own filters do, so files stay readable by any HDF5 reader.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/d7/dataset_info.h"

namespace nimbrel::d7::backend::hdf {

class ChunkCodec {
 public:
  // A codec for `dataset`, or one that is not usable() when the dataset is
  // not chunked by whole records, stores another type than `memory_type`,
  // has no filter, or has a filter other than shuffle and deflate.
  static ChunkCodec ForDataset(hid_t dataset, hid_t memory_type, const DatasetInfo& info);

  bool usable() const { return chunk_records_ > 0; }
  uint64_t chunk_records() const { return chunk_records_; }

  // Copies records [offset, offset + count) into `out`. False, with `out`
  // partly written, when a chunk of the range is not stored or does not
  // decode as expected: the library's own read then delivers the fill value
  // or reports the damage.
  bool Read(hid_t dataset, const DatasetInfo& info, uint64_t offset, size_t count, void* out) const;

  // Writes `chunks` whole chunks from `data`, the first one starting at record
  // `first` (a multiple of chunk_records()). The dataset's extent must
  // already cover them. False when a chunk could not be written; the
  // library's own write can then be used for the same records.
  bool Write(hid_t dataset, const DatasetInfo& info, uint64_t first, uint64_t chunks,
             const void* data) const;

 private:
  struct Filter {
    H5Z_filter_t id;
    unsigned level;  // deflate only
  };

  uint64_t chunk_records_ = 0;  // 0: not usable
  size_t element_size_ = 0;
  std::vector<Filter> filters_;  // in the order they are applied on writing
};

}  // namespace nimbrel::d7::backend::hdf
