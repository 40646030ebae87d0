#include "lib/d7/vault.h"

#include <utility>

namespace nimbrel::d7 {

Vault::Vault(std::string filename, std::string backend, OpenOptions options)
    : filename_(std::move(filename)), backend_(std::move(backend)), options_(std::move(options)) {}

Vault::~Vault() {
  if (!closed_) closed_ = true;
}

Status Vault::Close() {
  closed_ = true;
  return Status();
}

Status Vault::Flush() { return Status(); }

Status Vault::CreateDataset(const DatasetInfo&) {
  return Status::Unimplemented("Abstract Vault::CreateDataset()");
}

Status Vault::Append(const std::string&, size_t, const void*) {
  return Status::Unimplemented("Abstract Vault::Append()");
}

Status Vault::Read(const std::string& name, uint64_t offset, size_t count, void* out) {
  return static_cast<const Vault*>(this)->Read(name, offset, count, out);
}

Status Vault::Read(const std::string&, uint64_t, size_t, void*) const {
  return Status::Unimplemented("Abstract Vault::Read()");
}

Status Vault::ReadMany(const std::vector<ReadRequest>& requests) {
  for (const ReadRequest& request : requests)
    NIMBREL_RETURN_IF_ERROR(Read(request.name, request.offset, request.count, request.out));
  return Status();
}

Status Vault::set_attribute(const std::string&, const std::string&) {
  return Status::Unimplemented("Abstract Vault::set_attribute()");
}

Status Vault::attribute(const std::string&, std::string*) const {
  return Status::Unimplemented("Abstract Vault::attribute()");
}

Status Vault::RequireWritable() const {
  if (options_.read_only) return Status::IoError("Write to read-only");
  return Status();
}

DatasetInfo Vault::dataset_info(const std::string& name) const {
  auto it = datasets_.find(name);
  return it == datasets_.end() ? DatasetInfo() : it->second;
}

}  // namespace nimbrel::d7
