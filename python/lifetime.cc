// Python bindings of the lifetime analysis: phasors from sorted photons or
// histogram cubes, their calibration and apparent lifetimes, and per-pixel
// lifetime fits. Every argument is checked before any work starts; the
// per-pixel loops run without the interpreter lock.
#include <fmt/format.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/flim/decay_model.h"
#include "lib/flim/lifetime_fit.h"
#include "lib/flim/phasor.h"
#include "lib/flim/phasor_calibration.h"
#include "lib/flim/pixel_fits.h"
#include "lib/flim/statistics.h"
#include "python/binding_util.h"
#include "python/registration.h"

namespace nimbrel::python {

namespace {

constexpr double kTwoPi = 6.283185307179586;

using Shape = std::vector<py::ssize_t>;

// Raises ValueError with the message of a failed Status: the checks below
// judge the caller's arguments.
void ThrowIfInvalid(const Status& status) { ThrowIfError(status, PyExc_ValueError); }

void RequireFinite(double value, const char* what) {
  if (!std::isfinite(value))
    throw std::invalid_argument(fmt::format("{0} must be finite, not {1}", what, value));
}

// The harmonics of an int or a sequence of ints; `several` tells whether the
// results get a leading harmonic axis.
struct Harmonics {
  std::vector<int64_t> values;
  bool several = false;
};

Harmonics ParseHarmonics(const py::object& harmonic) {
  Harmonics parsed;
  if (py::isinstance<py::bool_>(harmonic))
    throw std::invalid_argument("The harmonic must be an int or a sequence of ints, not a bool");
  try {
    if (py::isinstance<py::int_>(harmonic) || py::hasattr(harmonic, "__index__")) {
      parsed.values.push_back(harmonic.cast<int64_t>());
    } else {
      parsed.values = harmonic.cast<std::vector<int64_t>>();
      parsed.several = true;
    }
  } catch (const py::cast_error&) {
    throw std::invalid_argument(
        fmt::format("The harmonic must be an int or a sequence of ints, not {0}",
                    py::str(py::repr(harmonic)).cast<std::string>()));
  }
  return parsed;
}

Shape WithHarmonics(const Harmonics& harmonics, const Shape& shape) {
  if (!harmonics.several) return shape;
  Shape result{static_cast<py::ssize_t>(harmonics.values.size())};
  result.insert(result.end(), shape.begin(), shape.end());
  return result;
}

uint64_t Elements(const Shape& shape) {
  uint64_t n = 1;
  for (py::ssize_t extent : shape) n *= static_cast<uint64_t>(extent);
  return n;
}

// The pixel image of a FLIM sort: the first two axes of `counts`, whose
// counts must add up to exactly the values of `sorted`.
struct SortedPixels {
  Shape shape;
  uint64_t pixels;
};

SortedPixels CheckSorted(const CArray<int32_t>& counts, const CArray<uint16_t>& sorted) {
  if (counts.ndim() < 2)
    throw std::invalid_argument(
        fmt::format("Counts need two dimensions (rows, columns), got {0}", counts.ndim()));
  SortedPixels image{{counts.shape(0), counts.shape(1)}, 0};
  image.pixels = Elements(image.shape);
  if (static_cast<uint64_t>(counts.size()) < image.pixels)
    throw std::invalid_argument(
        fmt::format("Counts hold {0} values, fewer than their {1} x {2} pixels", counts.size(),
                    image.shape[0], image.shape[1]));
  ThrowIfInvalid(flim::CheckCountsFitSorted(counts.data(), image.pixels, sorted.size()));
  // Values left over would belong to no pixel: counts and sorted come from
  // different sorts.
  uint64_t total = 0;
  for (uint64_t p = 0; p < image.pixels; ++p) total += static_cast<uint64_t>(counts.data()[p]);
  if (total != static_cast<uint64_t>(sorted.size()))
    throw std::invalid_argument(fmt::format(
        "Counts add up to {0} values, but sorted holds {1}: they come from different sorts", total,
        sorted.size()));
  return image;
}

// Refuses a cube whose element type Dispatch could not serve.
[[noreturn]] void RefuseSampleType(const py::array& cube) {
  throw std::invalid_argument(
      fmt::format("Decay cubes hold integers or floats, not dtype kind {0}", DtypeKind(cube)));
}

// A cube of decays along its last axis: (image shape, bins).
struct CubeShape {
  Shape image;
  uint64_t pixels;
  uint64_t bins;
};

CubeShape CheckCube(const py::array& cube) {
  if (cube.ndim() < 1) throw std::invalid_argument("A decay cube needs at least one axis");
  CubeShape shape;
  shape.image.assign(cube.shape(), cube.shape() + cube.ndim() - 1);
  shape.bins = static_cast<uint64_t>(cube.shape(cube.ndim() - 1));
  shape.pixels = Elements(shape.image);
  if (shape.bins == 0) throw std::invalid_argument("A decay cube needs at least one time bin");
  return shape;
}

py::tuple FlimPhasor(CArray<int32_t> counts, CArray<uint16_t> sorted, double period,
                     py::object harmonic) {
  const Harmonics harmonics = ParseHarmonics(harmonic);
  ThrowIfInvalid(flim::CheckPhasorArguments(period, harmonics.values));
  const SortedPixels image = CheckSorted(counts, sorted);
  py::array_t<double> intensity(image.shape), g(WithHarmonics(harmonics, image.shape)),
      s(WithHarmonics(harmonics, image.shape));
  {
    py::gil_scoped_release no_gil;
    flim::PhasorFromSorted(counts.data(), image.pixels, sorted.data(), period, harmonics.values,
                           intensity.mutable_data(), g.mutable_data(), s.mutable_data());
  }
  return py::make_tuple(intensity, g, s);
}

py::tuple FlimPhasorCube(py::array cube, py::object harmonic) {
  const Harmonics harmonics = ParseHarmonics(harmonic);
  cube = AsContiguous(cube);
  const CubeShape shape = CheckCube(cube);
  ThrowIfInvalid(flim::CheckPhasorArguments(static_cast<double>(shape.bins), harmonics.values));
  py::array_t<double> mean(shape.image), g(WithHarmonics(harmonics, shape.image)),
      s(WithHarmonics(harmonics, shape.image));
  const bool dispatched = Dispatch<NumericTypes>(cube, [&](auto element) {
    using T = typename decltype(element)::type;
    const T* data = static_cast<const T*>(cube.data());
    ThrowIfInvalid(flim::CheckFiniteSamples(data, shape.pixels * shape.bins));
    py::gil_scoped_release no_gil;
    flim::PhasorFromCube(data, shape.pixels, shape.bins, harmonics.values, mean.mutable_data(),
                         g.mutable_data(), s.mutable_data());
  });
  if (!dispatched) RefuseSampleType(cube);
  return py::make_tuple(mean, g, s);
}

// Checks phasor coordinates against the harmonics: the same shape for g and
// s, with a leading axis of one entry per harmonic when there are several.
uint64_t PhasorsPerHarmonic(const CArray<double>& g, const CArray<double>& s,
                            const Harmonics& harmonics, const char* what) {
  if (g.ndim() != s.ndim() || !std::equal(g.shape(), g.shape() + g.ndim(), s.shape()))
    throw std::invalid_argument(fmt::format("{0}: g and s differ in shape", what));
  const uint64_t count = harmonics.values.size();
  if (!harmonics.several) return static_cast<uint64_t>(g.size());
  if (g.ndim() < 1 || static_cast<uint64_t>(g.shape(0)) != count)
    throw std::invalid_argument(
        fmt::format("{0}: the first axis must hold one entry per harmonic ({1})", what, count));
  return static_cast<uint64_t>(g.size()) / count;
}

Shape ShapeOf(const py::array& array) { return Shape(array.shape(), array.shape() + array.ndim()); }

py::tuple FlimPhasorCalibrate(CArray<double> g, CArray<double> s,
                              CArray<double> reference_intensity, CArray<double> reference_g,
                              CArray<double> reference_s, double period, double lifetime,
                              py::object harmonic) {
  const Harmonics harmonics = ParseHarmonics(harmonic);
  ThrowIfInvalid(flim::CheckPhasorArguments(period, harmonics.values));
  if (!(lifetime >= 0.0) || !std::isfinite(lifetime))
    throw std::invalid_argument(
        fmt::format("The reference lifetime must be finite and not negative, not {0}", lifetime));
  const uint64_t per_harmonic = PhasorsPerHarmonic(g, s, harmonics, "phasors");
  const uint64_t reference_count =
      PhasorsPerHarmonic(reference_g, reference_s, harmonics, "reference phasors");
  if (static_cast<uint64_t>(reference_intensity.size()) != reference_count)
    throw std::invalid_argument(
        fmt::format("The reference intensity holds {0} values for {1} reference phasors",
                    reference_intensity.size(), reference_count));

  py::array_t<double> g_out(ShapeOf(g)), s_out(ShapeOf(s));
  std::copy_n(g.data(), g.size(), g_out.mutable_data());
  std::copy_n(s.data(), s.size(), s_out.mutable_data());
  for (size_t i = 0; i < harmonics.values.size(); ++i) {
    const double omega = kTwoPi * static_cast<double>(harmonics.values[i]) / period;
    const flim::Phasor measured =
        flim::MeanPhasor(reference_intensity.data(), reference_g.data() + i * reference_count,
                         reference_s.data() + i * reference_count, reference_count);
    const flim::PhasorCorrection correction =
        flim::CorrectionFromReference(measured, flim::LifetimePhasor(omega, lifetime));
    flim::ApplyCorrection(correction, per_harmonic, g_out.mutable_data() + i * per_harmonic,
                          s_out.mutable_data() + i * per_harmonic);
  }
  return py::make_tuple(g_out, s_out);
}

py::tuple FlimApparentLifetime(CArray<double> g, CArray<double> s, double period,
                               py::object harmonic) {
  const Harmonics harmonics = ParseHarmonics(harmonic);
  ThrowIfInvalid(flim::CheckPhasorArguments(period, harmonics.values));
  const uint64_t per_harmonic = PhasorsPerHarmonic(g, s, harmonics, "phasors");
  py::array_t<double> phase(ShapeOf(g)), modulation(ShapeOf(g));
  for (size_t i = 0; i < harmonics.values.size(); ++i) {
    const double omega = kTwoPi * static_cast<double>(harmonics.values[i]) / period;
    const uint64_t offset = i * per_harmonic;
    flim::ApparentLifetimes(omega, per_harmonic, g.data() + offset, s.data() + offset,
                            phase.mutable_data() + offset, modulation.mutable_data() + offset);
  }
  return py::make_tuple(phase, modulation);
}

// The keyword arguments shared by both fits, as given.
struct FitArguments {
  std::optional<double> irf_centre, irf_fwhm;
  std::optional<CArray<double>> irf;
  double irf_shift;
  int components;
  std::string estimator;
  double min_photons;
  int max_iterations;
};

flim::FitOptions CheckFitOptions(const FitArguments& arguments, uint64_t bins) {
  flim::FitOptions options;
  if (arguments.components != 1 && arguments.components != 2)
    throw std::invalid_argument(
        fmt::format("components must be 1 or 2, not {0}", arguments.components));
  options.components = arguments.components;
  if (arguments.estimator == "ml")
    options.estimator = flim::Estimator::kPoissonLikelihood;
  else if (arguments.estimator == "ls")
    options.estimator = flim::Estimator::kWeightedLeastSquares;
  else
    throw std::invalid_argument(fmt::format(
        "estimator must be \"ml\" (Poisson likelihood) or \"ls\" (weighted least squares), not "
        "\"{0}\"",
        arguments.estimator));
  if (!(arguments.min_photons >= 0.0) || !std::isfinite(arguments.min_photons))
    throw std::invalid_argument("min_photons must be finite and not negative");
  options.min_photons = arguments.min_photons;
  if (arguments.max_iterations < 1)
    throw std::invalid_argument("max_iterations must be at least 1");
  options.max_iterations = arguments.max_iterations;
  const uint64_t parameters = 2 * options.components + 1;
  if (bins <= parameters)
    throw std::invalid_argument(
        fmt::format("{0} time bins cannot determine {1} parameters", bins, parameters));
  return options;
}

// The response in bins: `unit` is the width of one bin and `origin` the
// start of the first bin, in the caller's time unit.
flim::DecayModel CheckResponse(const FitArguments& arguments, uint64_t bins, double unit,
                               double origin) {
  const bool gaussian = arguments.irf_centre.has_value() || arguments.irf_fwhm.has_value();
  if (gaussian == arguments.irf.has_value())
    throw std::invalid_argument(
        "Give the response either as irf_centre and irf_fwhm (Gaussian) or as irf (measured)");
  RequireFinite(arguments.irf_shift, "irf_shift");
  if (gaussian) {
    if (!arguments.irf_centre || !arguments.irf_fwhm)
      throw std::invalid_argument("A Gaussian response needs both irf_centre and irf_fwhm");
    RequireFinite(*arguments.irf_centre, "irf_centre");
    if (!(*arguments.irf_fwhm > 0.0) || !std::isfinite(*arguments.irf_fwhm))
      throw std::invalid_argument(
          fmt::format("irf_fwhm must be positive and finite, not {0}", *arguments.irf_fwhm));
    return flim::DecayModel::Gaussian(bins, (*arguments.irf_centre - origin) / unit,
                                      *arguments.irf_fwhm / unit);
  }
  const CArray<double>& irf = *arguments.irf;
  if (irf.size() == 0) throw std::invalid_argument("The measured response irf is empty");
  std::vector<double> samples(irf.data(), irf.data() + irf.size());
  double total = 0.0;
  for (double v : samples) {
    if (!std::isfinite(v) || v < 0.0)
      throw std::invalid_argument(
          fmt::format("The measured response must be finite and not negative; it holds {0}", v));
    total += v;
  }
  if (!(total > 0.0)) throw std::invalid_argument("The measured response holds no photons");
  return flim::DecayModel::Measured(bins, std::move(samples), arguments.irf_shift / unit);
}

// Allocates the result maps; lifetimes and amplitudes get a last axis of two
// for two components. Times are scaled from bins by `unit` afterwards.
struct FitResult {
  py::array_t<double> lifetime, amplitude, background, goodness;
  py::array_t<int32_t> iterations;
  py::array_t<int8_t> status;

  FitResult(const Shape& image, int components) {
    Shape per_component = image;
    if (components == 2) per_component.push_back(2);
    lifetime = py::array_t<double>(per_component);
    amplitude = py::array_t<double>(per_component);
    background = py::array_t<double>(image);
    goodness = py::array_t<double>(image);
    iterations = py::array_t<int32_t>(image);
    status = py::array_t<int8_t>(image);
  }
  flim::FitMaps Maps() {
    return {lifetime.mutable_data(), amplitude.mutable_data(),  background.mutable_data(),
            goodness.mutable_data(), iterations.mutable_data(), status.mutable_data()};
  }
  py::dict ToDict(double unit) {
    double* tau = lifetime.mutable_data();
    for (py::ssize_t i = 0; i < lifetime.size(); ++i) tau[i] *= unit;
    py::dict result;
    result["lifetime"] = lifetime;
    result["amplitude"] = amplitude;
    result["background"] = background;
    result["goodness"] = goodness;
    result["iterations"] = iterations;
    result["status"] = status;
    return result;
  }
};

py::dict FlimFit(CArray<int32_t> counts, CArray<uint16_t> sorted, double lo, double hi,
                 uint64_t bins, const FitArguments& arguments) {
  RequireFinite(lo, "lo");
  RequireFinite(hi, "hi");
  if (!(hi > lo))
    throw std::invalid_argument(fmt::format("The time range [{0}, {1}) is empty", lo, hi));
  const flim::FitOptions options = CheckFitOptions(arguments, bins);
  const double unit = (hi - lo) / static_cast<double>(bins);
  const flim::DecayModel model = CheckResponse(arguments, bins, unit, lo);
  const SortedPixels image = CheckSorted(counts, sorted);
  FitResult result(image.shape, options.components);
  {
    py::gil_scoped_release no_gil;
    flim::FitSorted(model, options, counts.data(), image.pixels, sorted.data(), lo, hi,
                    result.Maps());
  }
  return result.ToDict(unit);
}

py::dict FlimFitCube(py::array cube, const FitArguments& arguments) {
  cube = AsContiguous(cube);
  const CubeShape shape = CheckCube(cube);
  const flim::FitOptions options = CheckFitOptions(arguments, shape.bins);
  const flim::DecayModel model = CheckResponse(arguments, shape.bins, 1.0, 0.0);
  FitResult result(shape.image, options.components);
  const bool dispatched = Dispatch<NumericTypes>(cube, [&](auto element) {
    using T = typename decltype(element)::type;
    const T* data = static_cast<const T*>(cube.data());
    ThrowIfInvalid(flim::CheckPhotonCounts(data, shape.pixels * shape.bins));
    py::gil_scoped_release no_gil;
    flim::FitCube(model, options, data, shape.pixels, result.Maps());
  });
  if (!dispatched) RefuseSampleType(cube);
  return result.ToDict(1.0);
}

}  // namespace

void InitLifetime(py::module_* module) {
  module->def("flim_phasor", &FlimPhasor, py::arg("counts"), py::arg("sorted"), py::arg("period"),
              py::arg("harmonic") = 1);
  module->def("flim_phasor_cube", &FlimPhasorCube, py::arg("cube"), py::arg("harmonic") = 1);
  module->def("flim_phasor_calibrate", &FlimPhasorCalibrate, py::arg("g"), py::arg("s"),
              py::arg("reference_intensity"), py::arg("reference_g"), py::arg("reference_s"),
              py::arg("period"), py::arg("lifetime"), py::arg("harmonic") = 1);
  module->def("flim_apparent_lifetime", &FlimApparentLifetime, py::arg("g"), py::arg("s"),
              py::arg("period"), py::arg("harmonic") = 1);
  module->def(
      "flim_fit",
      [](CArray<int32_t> counts, CArray<uint16_t> sorted, double lo, double hi, uint64_t bins,
         std::optional<double> irf_centre, std::optional<double> irf_fwhm,
         std::optional<CArray<double>> irf, double irf_shift, int components, std::string estimator,
         double min_photons, int max_iterations) {
        return FlimFit(counts, sorted, lo, hi, bins,
                       {irf_centre, irf_fwhm, std::move(irf), irf_shift, components,
                        std::move(estimator), min_photons, max_iterations});
      },
      py::arg("counts"), py::arg("sorted"), py::arg("lo"), py::arg("hi"), py::arg("bins"),
      py::kw_only(), py::arg("irf_centre") = py::none(), py::arg("irf_fwhm") = py::none(),
      py::arg("irf") = py::none(), py::arg("irf_shift") = 0.0, py::arg("components") = 1,
      py::arg("estimator") = "ml", py::arg("min_photons") = 10.0, py::arg("max_iterations") = 100);
  module->def(
      "flim_fit_cube",
      [](py::array cube, std::optional<double> irf_centre, std::optional<double> irf_fwhm,
         std::optional<CArray<double>> irf, double irf_shift, int components, std::string estimator,
         double min_photons, int max_iterations) {
        return FlimFitCube(cube, {irf_centre, irf_fwhm, std::move(irf), irf_shift, components,
                                  std::move(estimator), min_photons, max_iterations});
      },
      py::arg("cube"), py::kw_only(), py::arg("irf_centre") = py::none(),
      py::arg("irf_fwhm") = py::none(), py::arg("irf") = py::none(), py::arg("irf_shift") = 0.0,
      py::arg("components") = 1, py::arg("estimator") = "ml", py::arg("min_photons") = 10.0,
      py::arg("max_iterations") = 100);
}

}  // namespace nimbrel::python
