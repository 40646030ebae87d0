// RuxVault: a legacy photon file presented as a read-only vault.
//
// Each known stream of the file becomes a dataset with a fixed name and
// element type; each metadata entry becomes a string attribute, some under a
// friendlier name and converted to text. Every dataset reads through its own
// connection to the file, because streams of one file object share that
// object's prepared queries.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/base/status.h"
#include "lib/d7/backend/rux/interfaces.h"
#include "lib/d7/open_options.h"
#include "lib/d7/vault.h"

namespace nimbrel::d7::backend::rux {

class RuxVault : public Vault {
 public:
  // How the elements of a stream become the dataset's elements.
  enum class Stored {
    kAsIs,
    kInt32Narrowed,  // 32-bit integers delivered as their low 16 bits
    kInt32Widened,   // 32-bit integers delivered as 64-bit integers
  };

  struct StreamInfo {
    std::unique_ptr<IFile> file;  // declared first: the stream goes before its file
    std::unique_ptr<IStream> stream;
    Stored stored = Stored::kAsIs;
  };

  RuxVault(const std::string& path, std::unique_ptr<IFile> file, const OpenOptions& options);
  ~RuxVault() override;

  // Builds the datasets from the streams and the attribute names from the keys.
  Status Init();
  // Opens one stream on a connection of its own and completes `info`.
  Status InitStream(const std::string& stream_name, DatasetInfo* info, Stored stored);

  Status Read(const std::string& name, uint64_t offset, size_t count, void* out) override;
  Status attribute(const std::string& key, std::string* value) const override;

  // File key -> attribute name, and back; constant and shared by all vaults.
  static const std::unordered_map<std::string, std::string> rux2human_attr_name_;
  static const std::unordered_map<std::string, std::string> human2rux_attr_name_;

 private:
  std::unique_ptr<IFile> file_;
  std::map<std::string, StreamInfo> streams_;
};

}  // namespace nimbrel::d7::backend::rux

namespace nimbrel::d7::backend {

// Opens the vault at `path` as a RuxVault. On success *vault owns it; on
// failure *vault is untouched.
Status OpenRux(const std::string& path, std::unique_ptr<Vault>* vault, const OpenOptions& options);

}  // namespace nimbrel::d7::backend
