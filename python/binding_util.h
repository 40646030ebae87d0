// Conventions shared by every binding of _native_s_.
//
// Arrays: inputs are always read as packed row-major elements. Typed inputs
// (CArray<T>) are converted by NumPy with forced casting and made
// C-contiguous, copying only when needed; generic inputs keep their dtype and
// are made C-contiguous by AsContiguous. Arrays that a binding writes into in
// place are never copied: RequireContiguousWritable refuses the others.
#pragma once

#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "lib/base/status.h"

namespace nimbrel::python {

namespace py = pybind11;

template <typename T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Raises RuntimeError with the Status message when `status` is a failure.
inline void ThrowIfError(const Status& status) {
  if (!status.ok()) throw std::runtime_error(status.message());
}

// The array itself when it is C-contiguous, otherwise a C-contiguous copy of
// the same dtype.
inline py::array AsContiguous(const py::array& array) {
  if (array.flags() & py::array::c_style) return array;
  return py::array::ensure(array, py::array::c_style);
}

// Refuses an array that a binding would write into but cannot address as
// packed row-major elements.
inline void RequireContiguousWritable(const py::array& array, const char* what) {
  if (!(array.flags() & py::array::c_style))
    throw std::invalid_argument(std::string(what) + " must be a C-contiguous array");
  if (!array.writeable()) throw std::invalid_argument(std::string(what) + " is not writeable");
}

// The one-character kind code of an array's dtype, as messages show it.
inline char DtypeKind(const py::array& array) { return array.dtype().kind(); }

}  // namespace nimbrel::python
