// Placeholder until the rux backend is implemented: it opens nothing, so
// Open moves on to the next backend.
#include "lib/d7/backend/rux/rux.h"

namespace nimbrel::d7::backend {

Status OpenRux(const std::string&, std::unique_ptr<Vault>*, const OpenOptions&) {
  return Status::Unimplemented("the rux backend is not available");
}

}  // namespace nimbrel::d7::backend
