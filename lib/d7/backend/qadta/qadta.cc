// Placeholder until the qadta backend is implemented: it opens nothing, so
// Open moves on to the next backend.
#include "lib/d7/backend/qadta/qadta.h"

namespace nimbrel::d7::backend {

Status OpenQAData(const std::string&, std::unique_ptr<Vault>*, const OpenOptions&) {
  return Status::Unimplemented("the qadta backend is not available");
}

}  // namespace nimbrel::d7::backend
