// Placeholder until the bundle backend is implemented: it opens nothing, so
// Open moves on to the next backend.
#include "lib/d7/backend/bundle/bundle.h"

namespace nimbrel::d7::backend {

Status OpenBundle(const std::string&, std::unique_ptr<Vault>*, const OpenOptions&) {
  return Status::Unimplemented("the bundle backend is not available");
}

}  // namespace nimbrel::d7::backend
