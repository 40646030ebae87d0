// LogAppender: writes records into a new file in the block log framing (see
// log_format.h). Large appends can be gathered in a batch that reaches the
// file in one write.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/slice.h"
#include "lib/base/status.h"
#include "lib/d7/backend/seven/writable_file.h"

namespace nimbrel::d7::backend::seven {

class LogAppender {
 public:
  // Takes over `file`, which must be new and empty.
  explicit LogAppender(std::unique_ptr<WritableFile> file);
  ~LogAppender();
  LogAppender(const LogAppender&) = delete;
  LogAppender& operator=(const LogAppender&) = delete;

  // Writes one record of 1 to 16777215 bytes.
  Status Append(base::Slice record) { return Append(record, base::Slice()); }
  // Writes the record made of `head` followed by `tail`.
  Status Append(base::Slice head, base::Slice tail);
  // Fills the rest of the current block with zero bytes.
  Status PadToBlock();

  uint64_t file_size_in_bytes() const { return target()->file_size_in_bytes(); }
  uint64_t file_size_in_blocks() const;

  // Until CommitBatch, writes are gathered in a buffer of `capacity` bytes.
  Status BeginBatch(size_t capacity);
  // Writes the gathered bytes to the file and ends the batch.
  Status CommitBatch();

  bool in_batch() const { return batch_ != nullptr; }

  Status Flush() { return target()->Flush(); }
  Status Close();

  // Position within the current block, 0 to 16383.
  uint64_t block_offset() const { return block_offset_; }

 private:
  WritableFile* target() const {
    return batch_ ? static_cast<WritableFile*>(batch_.get()) : file_.get();
  }
  Status WriteFragment(uint16_t flags, base::Slice first, base::Slice second);
  Status WriteZeroByte();

  std::unique_ptr<WritableFile> file_;
  std::unique_ptr<WritableFileBatch> batch_;
  // The last batch, kept for its buffer's memory.
  std::unique_ptr<WritableFileBatch> spare_batch_;
  uint64_t block_offset_ = 0;
};

}  // namespace nimbrel::d7::backend::seven
