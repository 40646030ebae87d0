#include "lib/d7/backend/seven/log_writer.h"

#include <algorithm>

#include "lib/d7/backend/seven/log_format.h"

namespace nimbrel::d7::backend::seven {

LogAppender::LogAppender(std::unique_ptr<WritableFile> file) : file_(std::move(file)) {}

LogAppender::~LogAppender() { Close(); }

uint64_t LogAppender::file_size_in_blocks() const {
  return file_size_in_bytes() / log::kBlockSize;
}

Status LogAppender::WriteZeroByte() {
  static const uint8_t kZero = 0;
  NIMBREL_RETURN_IF_ERROR(target()->Write(base::Slice(&kZero, 1)));
  block_offset_ = (block_offset_ + 1) % log::kBlockSize;
  return Status();
}

Status LogAppender::WriteFragment(uint16_t flags, const uint8_t* data, uint64_t length) {
  const auto header = static_cast<uint16_t>(length | flags);
  const uint8_t header_bytes[2] = {static_cast<uint8_t>(header & 0xFF),
                                   static_cast<uint8_t>(header >> 8)};
  NIMBREL_RETURN_IF_ERROR(target()->Write(base::Slice(header_bytes, 2)));
  NIMBREL_RETURN_IF_ERROR(target()->Write(base::Slice(data, length)));
  block_offset_ = (block_offset_ + log::kHeaderSize + length) % log::kBlockSize;
  return Status();
}

Status LogAppender::Append(base::Slice record) {
  const uint64_t n = record.size();
  if (n == 0) return Status::InvalidArgument("Zero size fragment");
  if (n > log::kMaxRecordSize) {
    return Status::InvalidArgument("Too large fragment {0} (expected max {1})", n,
                                   log::kMaxRecordSize + 1);
  }
  const uint8_t* data = record.data();
  uint64_t remaining = n;
  bool first = true;
  do {
    // A single byte left in a block cannot hold a header: it is skipped.
    if (block_offset_ == log::kBlockSize - 1) NIMBREL_RETURN_IF_ERROR(WriteZeroByte());
    const uint64_t room = log::kMaxFragmentData - block_offset_;
    const uint64_t length = std::min(remaining, room);
    uint16_t flags = first ? log::kFirst : 0;
    if (remaining <= room) flags |= log::kLast;
    NIMBREL_RETURN_IF_ERROR(WriteFragment(flags, data, length));
    data += length;
    remaining -= length;
    first = false;
  } while (remaining > 0);
  return Status();
}

Status LogAppender::PadToBlock() {
  while (block_offset_ != 0) NIMBREL_RETURN_IF_ERROR(WriteZeroByte());
  return Status();
}

Status LogAppender::BeginBatch(size_t capacity) {
  batch_ = std::make_unique<WritableFileBatch>(file_.get(), capacity);
  return Status();
}

Status LogAppender::CommitBatch() {
  if (!batch_) return Status();
  Status status = batch_->Flush();
  batch_.reset();
  return status;
}

Status LogAppender::Close() {
  if (batch_) {
    batch_->Close();
    batch_.reset();
  }
  return file_ ? file_->Close() : Status();
}

}  // namespace nimbrel::d7::backend::seven
