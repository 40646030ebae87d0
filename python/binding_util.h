// Conventions shared by every binding of _native_s_.
//
// Arrays: inputs are always read as packed row-major elements. Typed inputs
// (CArray<T>) are converted by NumPy with forced casting and made
// C-contiguous, copying only when needed; generic inputs keep their dtype and
// are made C-contiguous by AsContiguous. Arrays that a binding writes into in
// place are never copied: RequireContiguousWritable refuses the others.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "lib/base/status.h"

namespace nimbrel::python {

namespace py = pybind11;

template <typename T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Raises `type` (RuntimeError unless given) with `message`. Messages carry
// names and values from the caller, which may be bytes that are not UTF-8:
// they are shown escaped. Needs the GIL.
[[noreturn]] inline void Fail(const std::string& message, PyObject* type = PyExc_RuntimeError) {
  py::object text = py::bytes(message).attr("decode")("utf-8", "backslashreplace");
  PyErr_SetObject(type, text.ptr());
  throw py::error_already_set();
}

// Raises `type` (RuntimeError unless given) with the Status message when
// `status` is a failure. Needs the GIL.
inline void ThrowIfError(const Status& status, PyObject* type = PyExc_RuntimeError) {
  if (!status.ok()) Fail(status.message(), type);
}

// The C++ element type that Dispatch hands to its function.
template <typename T>
struct ElementType {
  using type = T;
};

// A list of element types, to name one set of them once.
template <typename... Types>
struct TypeList {};

// The ten element types that NumPy arrays and datasets exchange.
using NumericTypes = TypeList<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                              uint64_t, float, double>;

namespace internal {

template <typename T>
bool Holds(const py::dtype& dtype) {
  return dtype.equal(py::dtype::of<T>());  // equivalent, not the same object
}

template <typename... Types>
struct Dispatcher {
  template <typename F>
  static bool Run(const py::dtype& dtype, F& f) {
    return ((Holds<Types>(dtype) && (f(ElementType<Types>{}), true)) || ...);
  }
};

template <typename... Types>
struct Dispatcher<TypeList<Types...>> : Dispatcher<Types...> {};

}  // namespace internal

// Calls f(ElementType<T>{}) for the first T of Types (single types or one
// TypeList) that `dtype` stands for; returns false, calling nothing, when
// none does.
template <typename... Types, typename F>
bool Dispatch(const py::dtype& dtype, F&& f) {
  return internal::Dispatcher<Types...>::Run(dtype, f);
}

template <typename... Types, typename F>
bool Dispatch(const py::array& array, F&& f) {
  return Dispatch<Types...>(array.dtype(), f);
}

// The same for two arrays that must share their element type.
template <typename... Types, typename F>
bool Dispatch(const py::array& x, const py::array& y, F&& f) {
  bool same = false;
  Dispatch<Types...>(x.dtype(), [&](auto element) {
    using T = typename decltype(element)::type;
    same = internal::Holds<T>(y.dtype());
    if (same) f(element);
  });
  return same;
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
