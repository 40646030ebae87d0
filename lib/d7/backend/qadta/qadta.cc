/*
 * Opens a QAData file for reading only. It refuses the create and exclusive options, checks the
 * file's first 57 bytes, then builds a QADataVault whose Init must succeed before the vault is
 * handed out.
 */
#include "lib/d7/backend/qadta/qadta.h"

#include <cstring>
#include <utility>

#include "lib/d7/backend/qadta/qadata_vault.h"
#include "lib/d7/backend/stdio_file.h"

namespace nimbrel::d7::backend {

Status OpenQAData(const std::string& path, std::unique_ptr<Vault>* vault,
                  const OpenOptions& options) {
  if (options.create_if_missing || options.fail_if_exists) {
    return Status::InvalidArgument("QAData backend is readonly");
  }
  {
    StdioFile file = OpenFile(path, "rb");
    if (!file) return Status::IoError("Cannot open file '{0}'", path);
    char header[57];
    if (std::fread(header, 1, sizeof(header), file.get()) != sizeof(header)) {
      return Status::IoError("Fail reading header of '{0}'", path);
    }
    // Seven bytes cover the six letters plus a following zero byte.
    if (std::memcmp(header, "QAData", 7) != 0) {
      return Status::InvalidFormat("QAData invalid header of {0}", path);
    }
  }
  auto qadata = std::make_unique<qadta::QADataVault>(path, options);
  NIMBREL_RETURN_IF_ERROR(qadata->Init());
  *vault = std::move(qadata);
  return Status();
}

}  // namespace nimbrel::d7::backend
