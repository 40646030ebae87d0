// Entry point of the seven backend: a new file gets a SevenVaultWriter, an
// existing one opened read-only a SevenVaultReader.
#pragma once

#include <memory>
#include <string>

#include "lib/base/status.h"
#include "lib/d7/open_options.h"
#include "lib/d7/vault.h"

namespace nimbrel::d7::backend {

Status OpenSeven(const std::string& path, std::unique_ptr<Vault>* vault,
                 const OpenOptions& options);

}  // namespace nimbrel::d7::backend
