"""opt_solve_gradient and the solver's option, summary and enumeration types."""
import numpy as np
import pytest
from scipy.optimize import minimize, rosen, rosen_der

import _native_s_ as m

CENTER = np.array([1.0, -2.0, 0.5])


def quadratic(x):
    return float(np.sum((x - CENTER) ** 2)), 2 * (x - CENTER)


def rosenbrock(x):
    return rosen(x), rosen_der(x)


def tight_options():
    options = m.GradientSolverOptions()
    options.gradient_tolerance = 1e-12
    options.function_tolerance = 1e-14
    options.max_num_iterations = 500
    return options


@pytest.mark.parametrize("f, start", [
    (quadratic, [5.0, 5.0, 5.0]),
    (rosenbrock, [-1.2, 1.0]),
    (rosenbrock, [0.0, 0.0, 0.0, 0.0]),
])
def test_minimum_matches_scipy(f, start):
    x = np.array(start)
    report = m.opt_solve_gradient(tight_options(), f, x)
    assert "CONVERGENCE" in report
    expected = minimize(f, np.array(start), jac=True, method="L-BFGS-B",
                        options={"gtol": 1e-10, "ftol": 1e-15}).x
    np.testing.assert_allclose(x, expected, atol=1e-5)


def test_callback_sees_row_major_copies_and_x_keeps_its_shape():
    seen = []
    target = np.arange(6.0).reshape(2, 3)

    def f(p):
        seen.append((p.shape, p.dtype))
        cost, grad = float(np.sum((p - target.ravel()) ** 2)), 2 * (p - target.ravel())
        p[:] = 1e9  # a scratch copy: the solver must not see this
        return [cost, grad, "ignored"]

    x = np.zeros((2, 3))
    m.opt_solve_gradient(m.GradientSolverOptions(), f, x)
    assert set(seen) == {((6,), np.dtype(np.float64))}
    np.testing.assert_allclose(x, target, atol=1e-6)


def test_parameters_without_elements_are_solved_trivially():
    report = m.opt_solve_gradient(m.GradientSolverOptions(), lambda p: (0.0, p), np.zeros((2, 0)))
    assert "CONVERGENCE" in report


@pytest.mark.parametrize("start", [
    np.arange(3),
    np.asfortranarray(np.arange(6).reshape(2, 3)),  # converted into a C-ordered copy
    np.arange(12)[::4],
    np.arange(3, dtype=">f8"),
], ids=["int", "fortran-int", "strided-int", "big-endian"])
def test_converted_x_leaves_the_caller_unchanged(start):
    before = start.copy()
    report = m.opt_solve_gradient(m.GradientSolverOptions(), lambda p: (float(p @ p), 2 * p), start)
    assert "CONVERGENCE" in report
    np.testing.assert_array_equal(start, before)
    m.opt_solve_gradient(m.GradientSolverOptions(), quadratic, [0.0, 1.0, 2.0])


def test_options_are_copied_not_changed():
    options = m.GradientSolverOptions()
    options.max_num_iterations = 3
    for _ in range(2):
        report = m.opt_solve_gradient(options, rosenbrock, np.array([-1.2, 1.0]))
        assert "NO_CONVERGENCE" in report
    assert options.max_num_iterations == 3


@pytest.mark.parametrize("field, value", [
    ("max_num_iterations", -1),
    ("max_lbfgs_rank", 0),
    ("min_line_search_step_size", -1.0),
    ("line_search_sufficient_function_decrease", 2.0),
    ("max_line_search_step_contraction", 2.0),
    ("max_num_line_search_step_size_iterations", 0),
])
def test_invalid_options_are_reported_not_raised(field, value):
    options = m.GradientSolverOptions()
    setattr(options, field, value)
    x = np.array([-1.2, 1.0])
    report = m.opt_solve_gradient(options, rosenbrock, x)
    assert "Termination:" in report and "CONVERGENCE" not in report


def test_none_reports_a_failed_evaluation():
    x = np.array([1.0, 2.0])
    report = m.opt_solve_gradient(m.GradientSolverOptions(), lambda p: None, x)
    assert "FAILURE" in report
    np.testing.assert_array_equal(x, [1.0, 2.0])


@pytest.mark.parametrize("fail_at", [0, 5])
def test_exception_in_callable_propagates_and_stops_the_solver(fail_at):
    calls = []

    def f(p):
        calls.append(1)
        if len(calls) > fail_at:
            raise KeyError("boom")
        return rosenbrock(p)

    with pytest.raises(KeyError, match="boom"):
        m.opt_solve_gradient(m.GradientSolverOptions(), f, np.array([-1.2, 1.0]))
    assert len(calls) == fail_at + 1


@pytest.mark.parametrize("result, error", [
    (42, TypeError),                               # not a sequence
    ((1.0,), IndexError),                          # no gradient
    (("abc", [0.0, 0.0]), RuntimeError),           # cost not a number
    ((1.0, [0.0]), IndexError),                    # gradient too short
    ((1.0, 0.0), IndexError),                      # gradient without an axis
    ((1.0, np.zeros((2, 0))), IndexError),         # gradient without elements
])
def test_bad_callable_results_raise(result, error):
    with pytest.raises(error):
        m.opt_solve_gradient(m.GradientSolverOptions(), lambda p: result, np.zeros(2))


def test_gradient_is_read_along_the_first_axis():
    x = np.array([3.0, 4.0])
    m.opt_solve_gradient(
        m.GradientSolverOptions(),
        lambda p: (float(p @ p), (2 * p)[:, None] * [1.0, 7.0]), x)
    np.testing.assert_allclose(x, 0, atol=1e-6)




def bad_parameter_arrays():
    read_only = np.zeros(3)
    read_only.flags.writeable = False
    return [
        (read_only, ValueError, "array is not writeable"),
        (np.zeros(6)[::2], ValueError, "C-contiguous"),
        (np.zeros(0), IndexError, "index 0 is out of bounds for axis 0 with size 0"),
        (np.array(1.0), IndexError, "too many indices for an array"),
    ]


@pytest.mark.parametrize("x, error, text", bad_parameter_arrays())
def test_unusable_x_is_refused_before_solving(x, error, text):
    calls = []
    before = x.copy()
    with pytest.raises(error, match=text):
        m.opt_solve_gradient(m.GradientSolverOptions(), lambda p: calls.append(p), x)
    assert calls == []
    np.testing.assert_array_equal(x, before)


def test_arguments_are_positional_and_typed():
    with pytest.raises(TypeError):
        m.opt_solve_gradient(m.GradientSolverOptions(), "not callable", np.zeros(2))
    with pytest.raises(TypeError):
        m.opt_solve_gradient(m.SolverOptions(), quadratic, np.zeros(3))
    with pytest.raises(TypeError, match="x does not convert to an array of float64"):
        m.opt_solve_gradient(m.GradientSolverOptions(), quadratic, "abc")
    with pytest.raises(TypeError):
        m.opt_solve_gradient(options=m.GradientSolverOptions(), f=quadratic, x=np.zeros(3))


def properties(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


def test_records_expose_their_fields_in_order():
    assert properties(m.GradientSolverOptions)[:3] == [
        "function_tolerance", "gradient_tolerance", "line_search_direction_type"]
    assert len(properties(m.GradientSolverOptions)) == 21
    assert len(properties(m.SolverOptions)) == 49
    assert properties(m.SolverOptions)[-1] == "update_state_every_iteration"
    summary_fields = properties(m.IterationSummary)
    assert len(summary_fields) == 18 and summary_fields[0] == "iteration"
    assert "relative_decrease" not in summary_fields

    options = m.SolverOptions()
    assert options.minimizer_type == m.TRUST_REGION
    options.minimizer_type = m.LINE_SEARCH
    options.trust_region_problem_dump_directory = "/tmp/dump"
    options.num_threads = 4
    assert (options.minimizer_type, options.trust_region_problem_dump_directory,
            options.num_threads) == (m.LINE_SEARCH, "/tmp/dump", 4)
    with pytest.raises(TypeError):
        options.trust_region_problem_dump_format_type
    summary = m.IterationSummary()
    summary.cost = 2.5
    assert (summary.iteration, summary.cost, summary.step_is_valid) == (0, 2.5, False)


def test_enumeration_values_outside_the_library_are_refused():
    options = m.GradientSolverOptions()
    with pytest.raises(ValueError, match="7 is not a valid value for 'line_search_type'"):
        options.line_search_type = m.LineSearchType(7)
    assert options.line_search_type == m.WOLFE
    options.line_search_direction_type = m.BFGS
    assert options.line_search_direction_type == m.BFGS


ENUMERATIONS = {
    "MinimizerType": ["LINE_SEARCH", "TRUST_REGION"],
    "LineSearchDirectionType": ["STEEPEST_DESCENT", "NONLINEAR_CONJUGATE_GRADIENT", "LBFGS", "BFGS"],
    "LineSearchType": ["ARMIJO", "WOLFE"],
    "LineSearchInterpolationType": ["BISECTION", "QUADRATIC", "CUBIC"],
    "NonlinearConjugateGradientType": ["FLETCHER_REEVES", "POLAK_RIBIERE", "HESTENES_STIEFEL"],
    "TrustRegionStrategyType": ["LEVENBERG_MARQUARDT", "DOGLEG"],
    "DoglegType": ["TRADITIONAL_DOGLEG", "SUBSPACE_DOGLEG"],
    "PreconditionerType": ["IDENTITY", "JACOBI", "SCHUR_JACOBI", "CLUSTER_JACOBI",
                           "CLUSTER_TRIDIAGONAL"],
    "VisibilityClusteringType": ["CANONICAL_VIEWS", "SINGLE_LINKAGE"],
}


def test_enumerations_are_registered_in_order_with_exported_members():
    entries = [k for k in vars(m) if not k.startswith("_")]
    types = ["opt_solve_gradient", "opt_robust_lls", "WeightFuntion", "SolverOptions",
             "GradientSolverOptions", *ENUMERATIONS, "IterationSummary"]
    assert [e for e in entries if e in types] == types
    for name, members in ENUMERATIONS.items():
        enum = getattr(m, name)
        assert list(enum.__members__) == members
        values = [int(v) for v in enum.__members__.values()]
        # Preconditioner numbers are fixed, with no member numbered 3,
        # whichever library version is installed.
        expected = [0, 1, 2, 4, 5] if name == "PreconditionerType" else list(range(len(members)))
        assert values == expected
        assert all(getattr(m, member) is enum.__members__[member] for member in members)
    assert m.opt_solve_gradient.__doc__.strip().endswith("Solve gradient problem")


def test_preconditioners_cross_to_the_library_by_name():
    options = m.SolverOptions()
    assert options.preconditioner_type == m.JACOBI
    for member in ENUMERATIONS["PreconditionerType"]:
        options.preconditioner_type = getattr(m, member)
        assert options.preconditioner_type == getattr(m, member)
    with pytest.raises(ValueError, match="3 is not a valid value for 'preconditioner_type'"):
        options.preconditioner_type = m.PreconditionerType(3)
    assert options.preconditioner_type == m.CLUSTER_TRIDIAGONAL
