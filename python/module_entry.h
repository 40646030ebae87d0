// The module entry shared by _native_s_ and the test probes: the interpreter
// version gate, module creation and the registration steps with their
// failure handling.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "python/version_gate.h"

namespace nimbrel::python {

// A registration step: adds functions, classes and enumerations to the module.
using Registrar = void (*)(pybind11::module_* module);

// Runs the whole entry: checks the version, creates the module named `name`
// in `definition` (which must outlive the module) and calls `registrars` in
// order. Returns a new reference, or null with ImportError set.
PyObject* CreateModule(const char* name, PyModuleDef* definition, const Registrar* registrars,
                       size_t registrar_count);

}  // namespace nimbrel::python
