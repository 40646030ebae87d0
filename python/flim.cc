#include "python/registration.h"

namespace nimbrel::python {

// Nothing to register yet.
void InitFlim(pybind11::module_* module) {}

}  // namespace nimbrel::python
