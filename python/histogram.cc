// hist_1d and hist_2d: uniform-bin histograms of NumPy arrays of ten element
// types, counted straight into the int32 result array.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/histogram/histogram.h"
#include "python/binding_util.h"
#include "python/registration.h"

namespace nimbrel::python {
namespace {

using histogram::Histogram1D;
using histogram::Histogram2D;

// The packed elements of `array` (a C-ordered copy when it is a view of
// another layout), kept alive together with their address.
template <typename T>
class PackedSamples {
 public:
  explicit PackedSamples(const py::array& array)
      : array_(AsContiguous(array)), data_(static_cast<const T*>(array_.data(0))) {}

  const T* data() const { return data_; }
  uint64_t size() const { return static_cast<uint64_t>(array_.size()); }

 private:
  py::array array_;
  const T* data_;
};

template <typename T>
bool HasType(const py::array& array) {
  return py::isinstance<py::array_t<T>>(array);
}

// Counts `values` into `histogram` when their element type is T, else
// returns false without touching anything.
template <typename T>
bool hist_1d_t(const py::array& values, Histogram1D* histogram) {
  if (!HasType<T>(values)) return false;
  // Refused before a strided view would be copied.
  histogram::CheckSampleCount(values.size());
  const PackedSamples<T> samples(values);
  histogram->Fill(samples.data(), samples.size());
  return true;
}

// Counts the pairs of `x` and `y` into `histogram` when both have element
// type T, else returns false without touching anything.
template <typename T>
bool hist_2d_t(const py::array& x, const py::array& y, Histogram2D* histogram) {
  if (!HasType<T>(x) || !HasType<T>(y)) return false;
  histogram::CheckSampleCount(x.size());
  const PackedSamples<T> x_samples(x);
  const PackedSamples<T> y_samples(y);
  histogram->Fill(x_samples.data(), y_samples.data(), x_samples.size());
  return true;
}

// The supported element types, in the order in which they are tried.
template <typename... Types>
struct TypeList {
  static bool Count1D(const py::array& values, Histogram1D* histogram) {
    return (hist_1d_t<Types>(values, histogram) || ...);
  }
  static bool Count2D(const py::array& x, const py::array& y, Histogram2D* histogram) {
    return (hist_2d_t<Types>(x, y, histogram) || ...);
  }
};
using SampleTypes = TypeList<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                             uint64_t, float, double>;

// A bin count as a NumPy extent.
py::ssize_t Extent(uint64_t bins) {
  if (bins > static_cast<uint64_t>(PTRDIFF_MAX))
    throw std::length_error(fmt::format("Too many bins: {0}", bins));
  return static_cast<py::ssize_t>(bins);
}

py::array_t<int32_t> Hist1D(const py::array& values, double min, double max, uint64_t bins) {
  py::array_t<int32_t> result(Extent(bins));
  Histogram1D histogram(min, max, bins, result.mutable_data(0));
  if (!SampleTypes::Count1D(values, &histogram))
    throw std::runtime_error(fmt::format("Unsupported type: {0}", DtypeKind(values)));
  return result;
}

py::array_t<int32_t> Hist2D(const py::array& x, double x_min, double x_max, uint64_t x_bins,
                            const py::array& y, double y_min, double y_max, uint64_t y_bins) {
  py::array_t<int32_t> result({Extent(x_bins), Extent(y_bins)});
  Histogram2D histogram(x_min, x_max, x_bins, y_min, y_max, y_bins, result.mutable_data(0));
  if (x.size() != y.size())
    throw std::runtime_error(fmt::format(
        "Argument sizes are inconsistent x.size == {0}, y.size == {1}", x.size(), y.size()));
  if (!SampleTypes::Count2D(x, y, &histogram))
    throw std::runtime_error(
        fmt::format("Unsupported type: x={0}, y={1}", DtypeKind(x), DtypeKind(y)));
  return result;
}

}  // namespace

void InitHistogram(py::module_* module) {
  module->def("hist_1d", &Hist1D);
  module->def("hist_2d", &Hist2D);
}

}  // namespace nimbrel::python
