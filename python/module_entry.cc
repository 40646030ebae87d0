#include "python/module_entry.h"

#include <exception>

namespace nimbrel::python {

PyObject* CreateModule(const char* name, PyModuleDef* definition, const Registrar* registrars,
                       size_t registrar_count) {
  const char* version = Py_GetVersion();
  if (!IsSupportedPythonVersion(version)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the "
                 "interpreter version is incompatible: %s.",
                 kSupportedPythonVersion, version);
    return nullptr;
  }

  pybind11::module_ module;
  try {
    pybind11::detail::get_internals();
    module = pybind11::module_::create_extension_module(name, nullptr, definition);
    for (size_t i = 0; i < registrar_count; ++i) registrars[i](&module);
  } catch (pybind11::error_already_set& error) {
    error.restore();
    pybind11::raise_from(PyExc_ImportError, "initialization failed");
  } catch (const pybind11::builtin_exception& error) {
    // pybind11's typed exceptions (value_error, ...) stand for Python errors.
    error.set_error();
    pybind11::raise_from(PyExc_ImportError, "initialization failed");
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "initialization failed");
  }
  if (PyErr_Occurred()) {
    // create_extension_module hands back a borrowed view of a new module:
    // drop the creation reference too, so the partly filled module is freed.
    if (module) module.dec_ref();
    return nullptr;
  }
  return module.release().ptr();
}

}  // namespace nimbrel::python
