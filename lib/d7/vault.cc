#include "lib/d7/vault.h"

#include <set>
#include <utility>

#include "lib/d7/backend/bundle/bundle.h"
#include "lib/d7/backend/hdf/hdf.h"
#include "lib/d7/backend/ptu/ptu_vault.h"
#include "lib/d7/backend/qadta/qadta.h"
#include "lib/d7/backend/rux/rux.h"
#include "lib/d7/backend/seven/seven_vault.h"
#include "lib/fs/fs.h"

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

Status Open(const std::string& filename, const OpenOptions& options,
            std::unique_ptr<Vault>* vault) {
  std::unique_ptr<Vault> opened;
  NIMBREL_RETURN_IF_ERROR(internal_::OpenImpl(filename, options, &opened));
  *vault = std::move(opened);
  return Status();
}

namespace internal_ {

using OpenFunction = Status (*)(const std::string&, std::unique_ptr<Vault>*, const OpenOptions&);

Status OpenImpl(const std::string& filename, const OpenOptions& options,
                std::unique_ptr<Vault>* vault) {
  if (options.read_only && options.create_if_missing) {
    return Status::InvalidArgument("cannot create in read-only mode");
  }
  const bool existed = fs::Exists(filename);
  if (existed && options.fail_if_exists) {
    return Status::AlreadyExists("Already exists '{0}'", filename);
  }
  if (!existed && options.read_only) return Status::NotFound("No such file '{0}'", filename);

  // Everything that can refuse the request is settled before an existing
  // vault is removed: a misspelt backend name or a backend that only reads
  // must never cost the user the file at the path.
  OpenFunction named = nullptr;
  if (!options.backend.empty()) {
    static const std::map<std::string, OpenFunction> kByName = {
        {"seven", backend::OpenSeven}, {"bundle", backend::OpenBundle},
        {"qadata", backend::OpenQAData}, {"rux", backend::OpenRux},
        {"hdf", backend::OpenHDF}, {"ptu", backend::OpenPtu}};
    auto it = kByName.find(options.backend);
    if (it == kByName.end()) return Status::Unimplemented("Unsupported file format");
    named = it->second;
  }
  // Only these backends write new vaults. Any other one is handed the request
  // with the existing file in place and refuses create_if_missing itself.
  static const std::set<std::string> kWriters = {"seven", "bundle", "hdf"};
  const bool replaces = options.backend.empty() || kWriters.count(options.backend) != 0;
  if (existed && options.create_if_missing && replaces) {
    NIMBREL_RETURN_IF_ERROR(fs::Remove(filename));
  }
  if (named != nullptr) return named(filename, vault, options);

  Status seven = backend::OpenSeven(filename, vault, options);
  if (seven.ok()) return seven;
  // A new vault is always created in the seven format.
  if (options.create_if_missing && !existed) return seven;
  for (OpenFunction open :
       {backend::OpenBundle, backend::OpenQAData, backend::OpenRux, backend::OpenHDF,
        backend::OpenPtu}) {
    if (open(filename, vault, options).ok()) return Status();
  }
  return Status::Unimplemented("Unsupported file format");
}

}  // namespace internal_
}  // namespace nimbrel::d7
