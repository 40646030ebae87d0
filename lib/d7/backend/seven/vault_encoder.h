// VaultEncoder: cuts one dataset's element stream into pages and writes each
// full page as a Data record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/base/slice.h"
#include "lib/base/status.h"
#include "lib/base/type_id.h"
#include "lib/d7/backend/seven/log_writer.h"

namespace nimbrel::d7::backend::seven {

class VaultEncoder {
 public:
  VaultEncoder(size_t page_size, LogAppender* appender, uint32_t dataset_id, base::TypeId type);
  // Writes the unfinished page unless Close ran; a failure is ignored.
  ~VaultEncoder();
  VaultEncoder(const VaultEncoder&) = delete;
  VaultEncoder& operator=(const VaultEncoder&) = delete;

  // Sets the page capacity; until then no page is ever complete.
  void Init();
  // Accumulates bytes, writing every page that becomes full.
  Status Encode(const uint8_t* bytes, size_t count);
  // Writes the unfinished page, if any; nothing is accepted afterwards.
  Status Close();
  // Serialises `page` and appends it as one record.
  Status AppendPage(base::Slice page);
  // The serialised FileEntry of one page. Thread-safe: reads only constants.
  std::string SerializeChunk(base::Slice page) const;

  // Records that a whole page was written around the accumulator.
  void AddAcceptedBytes(uint64_t count) { bytes_accepted_ += count; }
  uint64_t bytes_accepted() const { return bytes_accepted_; }
  size_t page_size() const { return page_size_; }
  uint32_t dataset_id() const { return dataset_id_; }

 private:
  const size_t page_size_;
  LogAppender* const appender_;
  const uint32_t dataset_id_;
  const base::TypeId type_;
  std::vector<uint8_t> page_;
  size_t page_capacity_ = std::numeric_limits<size_t>::max();
  uint64_t bytes_accepted_ = 0;
  bool closed_ = false;
};

}  // namespace nimbrel::d7::backend::seven
