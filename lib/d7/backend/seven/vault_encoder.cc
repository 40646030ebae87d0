#include "lib/d7/backend/seven/vault_encoder.h"

#include <algorithm>

#include "lib/d7/backend/seven/page_codec.h"
#include "lib/d7/backend/seven/seven.pb.h"

namespace nimbrel::d7::backend::seven {

VaultEncoder::VaultEncoder(size_t page_size, LogAppender* appender, uint32_t dataset_id,
                           base::TypeId type)
    : page_size_(page_size), appender_(appender), dataset_id_(dataset_id), type_(type) {}

VaultEncoder::~VaultEncoder() { Close(); }

void VaultEncoder::Init() {
  page_capacity_ = page_size_;
  page_.reserve(page_size_);
}

Status VaultEncoder::Encode(const uint8_t* bytes, size_t count) {
  if (closed_) return Status::Internal("Encoder of dataset {0} is closed", dataset_id_);
  while (count > 0) {
    const size_t taken = std::min(count, page_capacity_ - page_.size());
    page_.insert(page_.end(), bytes, bytes + taken);
    bytes += taken;
    count -= taken;
    bytes_accepted_ += taken;
    if (page_.size() == page_capacity_) {
      NIMBREL_RETURN_IF_ERROR(AppendPage(base::Slice(page_.data(), page_.size())));
      page_.clear();
    }
  }
  return Status();
}

Status VaultEncoder::Close() {
  if (closed_) return Status();
  closed_ = true;
  if (page_.empty()) return Status();
  Status status = AppendPage(base::Slice(page_.data(), page_.size()));
  page_.clear();
  return status;
}

Status VaultEncoder::AppendPage(base::Slice page) {
  return appender_->Append(SerializeChunk(page));
}

std::string VaultEncoder::SerializeChunk(base::Slice page) const {
  FileEntry entry;
  Data* data = entry.mutable_data();
  data->set_dataset_id(dataset_id_);
  EncodePage(type_, page, data);
  return entry.SerializeAsString();
}

}  // namespace nimbrel::d7::backend::seven
