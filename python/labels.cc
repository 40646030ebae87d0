#include "python/registration.h"

namespace nimbrel::python {

// Nothing to register yet.
void InitLabels(pybind11::module_* module) {}

}  // namespace nimbrel::python
