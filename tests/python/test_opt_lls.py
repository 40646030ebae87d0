"""opt_robust_lls: robust linear least squares by reweighting."""
import numpy as np
import pytest

import _native_s_ as m

TUNING = {
    m.BISQUARE: 4.685, m.ANDREWS: 1.339, m.CAUCHY: 2.385, m.FAIR: 1.4,
    m.HUBER: 1.345, m.LOGISTIC: 1.205, m.TALWAR: 2.795, m.WELSCH: 2.985,
}
WEIGHTS = list(TUNING)


def sqrt_weights(u, weight):
    a = np.abs(u)
    floored = np.maximum(a, 2.0**-26)
    with np.errstate(invalid="ignore", divide="ignore"):
        table = {
            m.BISQUARE: np.where(a < 1, np.abs(1 - u * u), 0.0),
            m.ANDREWS: np.where(floored < np.pi, np.sqrt(np.sin(floored) / floored), 0.0),
            m.CAUCHY: np.sqrt(1 / (1 + u * u)),
            m.FAIR: np.sqrt(1 / (1 + a)),
            m.HUBER: 1 / np.sqrt(np.maximum(a, 1)),
            m.LOGISTIC: np.sqrt(np.tanh(floored) / floored),
            m.TALWAR: (a < 1).astype(float),
            m.WELSCH: np.exp(-0.5 * u * u),
        }
    return table[weight]


def reference_fit(A, y, weight):
    """The same reweighting written plainly with numpy."""
    n, p = A.shape
    q, _ = np.linalg.qr(A)
    leverage = np.sum(q * q, axis=1)
    adjust = 1 / np.sqrt(1 - np.where(leverage < 0.9999, leverage, 0.9999))
    tiny = 1e-6 * np.std(y, ddof=1) or 1.0
    x = np.linalg.lstsq(A, y, rcond=None)[0]
    for _ in range(50):
        r = (y - A @ x) * adjust
        a = np.sort(np.abs(r))
        mid = p + (n - p) // 2
        median = (a[mid - 1] + a[mid]) * 0.5 if (n - p) % 2 else a[mid - 1]
        sigma = median / 0.6745
        s = sigma if tiny < sigma else tiny
        sw = sqrt_weights(r / (s * TUNING[weight]), weight)
        previous = x
        x = np.linalg.lstsq(A * sw[:, None], y * sw, rcond=None)[0]
        if not np.any(np.abs(x - previous) > 2.0**-26 * np.maximum(np.abs(x), np.abs(previous))):
            break
    return x


def line_with_outlier():
    t = np.arange(10.0)
    y = 2 * t + 1
    y[-1] += 100
    return np.c_[np.ones(10), t], y


def random_problem(n, p, seed):
    rng = np.random.default_rng(seed)
    A = np.c_[np.ones(n), rng.normal(size=(n, p - 1))]
    y = A @ rng.normal(size=p) + rng.standard_t(2, size=n)
    y[rng.choice(n, 3, replace=False)] += 30
    return A, y


def test_gross_outlier_is_ignored():
    A, y = line_with_outlier()
    plain = np.linalg.lstsq(A, y, rcond=None)[0]
    assert np.abs(plain - [1, 2]).max() > 1
    x = m.opt_robust_lls(A, y, m.BISQUARE)
    assert x.shape == (2, 1) and x.dtype == np.float64 and x.flags.f_contiguous
    np.testing.assert_allclose(x[:, 0], [1, 2], atol=1e-12)
    # An unnamed weight value falls back to bisquare.
    np.testing.assert_array_equal(m.opt_robust_lls(A, y, m.WeightFuntion(9)), x)


@pytest.mark.parametrize("weight", WEIGHTS)
def test_exact_and_constant_data_are_reproduced(weight):
    A, y = line_with_outlier()
    y[-1] -= 100  # every residual of the first fit is 0: all weights are 1
    np.testing.assert_allclose(m.opt_robust_lls(A, y, weight)[:, 0], [1, 2], atol=1e-12)
    # Constant data has no spread; the scale floor keeps the fit finite.
    np.testing.assert_allclose(m.opt_robust_lls(A, np.full(10, 5.0), weight)[:, 0], [5, 0],
                               atol=1e-12)


@pytest.mark.parametrize("weight", WEIGHTS)
@pytest.mark.parametrize("n, p", [(41, 3), (42, 3), (7, 2), (6, 2)])
def test_random_problems_match_the_plain_algorithm(weight, n, p):
    # n - p odd and even, where the robust scale takes a different median.
    A, y = random_problem(n, p, seed=n * 10 + int(weight))
    x = m.opt_robust_lls(A, y, weight)[:, 0]
    np.testing.assert_allclose(x, reference_fit(A, y, weight), rtol=1e-7, atol=1e-9)


def test_as_many_observations_as_unknowns_gives_the_exact_solution():
    A = np.array([[1.0, 0.5, 2.0], [1.0, -1.0, 0.0], [1.0, 3.0, -1.0]])
    y = np.array([1.0, -2.0, 4.0])
    np.testing.assert_allclose(m.opt_robust_lls(A, y, m.HUBER)[:, 0], np.linalg.solve(A, y),
                               rtol=1e-10)


def test_rank_deficient_design_still_fits():
    # A repeated column leaves R singular: the leverages are not numbers and
    # are capped, and the solve drops the dependent column.
    A, y = line_with_outlier()
    A = np.c_[A, A[:, 1]]
    x = m.opt_robust_lls(A, y, m.BISQUARE)[:, 0]
    assert np.isfinite(x).all()
    np.testing.assert_allclose(A[:9] @ x, y[:9], atol=1e-9)


def test_columns_are_fitted_independently():
    A, y = random_problem(30, 3, seed=1)
    B = np.c_[y, -2 * y + 1, np.full(30, 3.0), y[::-1]]
    X = m.opt_robust_lls(A, B, m.CAUCHY)
    assert X.shape == (3, 4) and X.flags.f_contiguous
    for i in range(4):
        np.testing.assert_array_equal(X[:, i], m.opt_robust_lls(A, B[:, i], m.CAUCHY)[:, 0])
    assert m.opt_robust_lls(A, np.zeros((30, 0)), m.CAUCHY).shape == (3, 0)
    # A one-dimensional A is a single unknown.
    t = np.arange(1.0, 11.0)
    np.testing.assert_allclose(m.opt_robust_lls(t, 3 * t, m.CAUCHY), [[3.0]])
    # Lists and other dtypes are converted.
    np.testing.assert_array_equal(m.opt_robust_lls(A.tolist(), B.astype(np.float32), m.CAUCHY),
                                  m.opt_robust_lls(A, B.astype(np.float32).astype(float), m.CAUCHY))


def test_a_non_finite_column_does_not_spoil_the_others():
    A, y = random_problem(30, 3, seed=2)
    B = np.c_[y, y, y]
    B[4, 1] = np.nan
    B[7, 2] = np.inf
    X = m.opt_robust_lls(A, B, m.BISQUARE)
    np.testing.assert_array_equal(X[:, 0], m.opt_robust_lls(A, y, m.BISQUARE)[:, 0])
    assert np.isnan(X[:, 1:]).all()
    A[3, 1] = np.nan
    with pytest.raises(ValueError, match="A contains values that are not finite"):
        m.opt_robust_lls(A, y, m.BISQUARE)


def test_shapes_without_a_solution():
    A, y = line_with_outlier()
    assert m.opt_robust_lls(A, y[:9], m.HUBER).shape == (0, 1)
    assert m.opt_robust_lls(np.zeros((10, 0)), y, m.HUBER).shape == (0, 1)
    with pytest.raises(ValueError, match="B has 9 rows but A has 10"):
        m.opt_robust_lls(A, np.ones((9, 2)), m.HUBER)
    with pytest.raises(ValueError, match="at least as many observations as unknowns"):
        m.opt_robust_lls(np.ones((2, 3)), [1.0, 2.0], m.HUBER)
    with pytest.raises(ValueError, match="at least 2 observations"):
        m.opt_robust_lls([[1.0, 2.0]], [3.0], m.HUBER)


@pytest.mark.parametrize("A, B", [
    (np.ones((10, 2)), np.ones((10, 0))),
    (np.ones((1, 1)), np.ones((1, 0))),    # too few observations for a fit, but none is asked for
    (np.ones((10, 2)), np.ones((0, 0))),
    (np.full((3, 2), np.nan), np.ones((3, 0))),
])
def test_no_right_hand_side_gives_an_empty_result_with_a_row_per_unknown(A, B):
    X = m.opt_robust_lls(A, B, m.HUBER)
    assert X.shape == (A.shape[1], 0) and X.dtype == np.float64


@pytest.mark.parametrize("args", [
    (np.ones((2, 2, 2)), np.ones(2), m.HUBER),
    (np.ones((3, 2)), np.ones(3), 4),
    (np.ones((3, 2)), "abc", m.HUBER),
])
def test_unconvertible_arguments_raise_type_error(args):
    with pytest.raises(TypeError):
        m.opt_robust_lls(*args)


def test_weight_enumeration_is_exported():
    assert {w.name: int(w) for w in WEIGHTS} == {
        "BISQUARE": 0, "ANDREWS": 1, "CAUCHY": 2, "FAIR": 3,
        "HUBER": 4, "LOGISTIC": 5, "TALWAR": 6, "WELSCH": 7}
    assert all(getattr(m, w.name) is w for w in WEIGHTS)
    assert m.opt_robust_lls.__doc__.strip().endswith("Robust linear least squares")
