// Placeholder until the hdf backend is implemented: it opens nothing, so
// Open moves on to the next backend.
#include "lib/d7/backend/hdf/hdf.h"

namespace nimbrel::d7::backend {

Status OpenHDF(const std::string&, std::unique_ptr<Vault>*, const OpenOptions&) {
  return Status::Unimplemented("the hdf backend is not available");
}

}  // namespace nimbrel::d7::backend
