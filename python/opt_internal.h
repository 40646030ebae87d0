// Pieces of the fitting bindings that InitOpt (opt.cc) registers, in the
// order in which it registers them.
#pragma once

#include <pybind11/pybind11.h>

namespace nimbrel::python {

// opt_solve_gradient (opt_gradient.cc).
void DefineSolveGradient(pybind11::module_* module);

// The solver library's option records, enumerations and iteration summary
// (opt_solver_types.cc).
void DefineSolverOptions(pybind11::module_* module);
void DefineGradientSolverOptions(pybind11::module_* module);
void DefineSolverEnumerations(pybind11::module_* module);
void DefineIterationSummary(pybind11::module_* module);

}  // namespace nimbrel::python
