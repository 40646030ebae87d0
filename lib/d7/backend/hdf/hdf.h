// Entry point of the hdf backend.
#pragma once

#include <memory>
#include <string>

#include "lib/base/status.h"
#include "lib/d7/open_options.h"
#include "lib/d7/vault.h"

namespace nimbrel::d7::backend {

// Opens the vault at `path` as a HDFVault. On success *vault owns it; on
// failure *vault is untouched.
Status OpenHDF(const std::string& path, std::unique_ptr<Vault>* vault,
                 const OpenOptions& options);

}  // namespace nimbrel::d7::backend
