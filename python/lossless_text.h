// Names, keys and values of vaults are bytes, nearly always UTF-8 but not
// guaranteed to be (a file name with byte 0xff, an attribute file of another
// tool, a damaged legacy key). They reach Python as str decoded from UTF-8
// with the "surrogateescape" handler, so one odd item never hides a vault and
//
//   text.encode("utf-8", "surrogateescape")
//
// gives the stored bytes back. Arguments of type LosslessText take such a str
// (or bytes) back to exactly those bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace nimbrel::python {

namespace py = pybind11;

// Bytes handed over by Python as a str or a bytes object.
struct LosslessText {
  std::string bytes;
};

// The str whose surrogateescape encoding is `bytes`.
inline py::str DecodeLossless(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace nimbrel::python

namespace pybind11::detail {

template <>
struct type_caster<nimbrel::python::LosslessText> {
  PYBIND11_TYPE_CASTER(nimbrel::python::LosslessText, const_name("str"));

  bool load(handle source, bool) {
    if (PyBytes_Check(source.ptr())) {
      value.bytes.assign(PyBytes_AS_STRING(source.ptr()),
                         static_cast<size_t>(PyBytes_GET_SIZE(source.ptr())));
      return true;
    }
    if (!PyUnicode_Check(source.ptr())) return false;
    // Surrogates other than escaped bytes cannot be stored: argument matching
    // then fails with TypeError.
    object encoded = reinterpret_steal<object>(
        PyUnicode_AsEncodedString(source.ptr(), "utf-8", "surrogateescape"));
    if (!encoded) {
      PyErr_Clear();
      return false;
    }
    value.bytes.assign(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    return true;
  }

  static handle cast(const nimbrel::python::LosslessText& text, return_value_policy, handle) {
    return nimbrel::python::DecodeLossless(text.bytes).release();
  }
};

}  // namespace pybind11::detail
