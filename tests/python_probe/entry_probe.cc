// Test-only modules that run the real module entry with registration steps of
// their own. The build makes three of them from this file:
//   _entry_probe_ok            registers functions that throw each native
//                              exception type the translation covers
//   _entry_probe_fail_python   a step raises a Python error
//   _entry_probe_fail_native   a step throws a native exception
#include <new>
#include <stdexcept>

#include "python/module_entry.cc"
#include "python/module_entry.h"

namespace py = pybind11;

namespace {

void RegisterOrder(py::module_* module) {
  // Records the order in which the steps ran.
  module->attr("order") = py::list();
}
void RegisterFirst(py::module_* module) { module->attr("order").attr("append")("first"); }
void RegisterSecond(py::module_* module) { module->attr("order").attr("append")("second"); }

void RegisterThrowers(py::module_* module) {
  module->def("throw", [](const std::string& kind) {
    if (kind == "runtime_error") throw std::runtime_error("runtime message");
    if (kind == "invalid_argument") throw std::invalid_argument("invalid message");
    if (kind == "domain_error") throw std::domain_error("domain message");
    if (kind == "out_of_range") throw std::out_of_range("range message");
    if (kind == "overflow_error") throw std::overflow_error("overflow message");
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "unknown") throw 42;
  });
}

[[maybe_unused]] void RaisePython(py::module_*) {
  throw py::value_error("raised by a registration step");
}
[[maybe_unused]] void ThrowNative(py::module_*) {
  throw std::runtime_error("native failure in a registration step");
}

constexpr nimbrel::python::Registrar kRegistrars[] = {
    RegisterOrder, RegisterFirst, RegisterSecond, RegisterThrowers,
#if defined(PROBE_ENTRY_PROBE_FAIL_PYTHON)
    RaisePython,
#elif defined(PROBE_ENTRY_PROBE_FAIL_NATIVE)
    ThrowNative,
#endif
};

PyModuleDef module_definition;

}  // namespace

#define PROBE_CONCAT2(a, b) a##b
#define PROBE_CONCAT(a, b) PROBE_CONCAT2(a, b)
#define PROBE_STRING2(a) #a
#define PROBE_STRING(a) PROBE_STRING2(a)

extern "C" PYBIND11_EXPORT PyObject* PROBE_CONCAT(PyInit_, PROBE_NAME)() {
  return nimbrel::python::CreateModule(PROBE_STRING(PROBE_NAME), &module_definition, kRegistrars,
                                       std::size(kRegistrars));
}
