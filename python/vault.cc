#include "python/registration.h"

namespace nimbrel::python {

// Nothing to register yet.
void InitVault(pybind11::module_* module) {}

}  // namespace nimbrel::python
