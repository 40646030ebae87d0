"""Lifetime imaging: the FLIM sort, the per-pixel statistics and the model
curves."""
import math

import numpy as np
import pytest
from scipy import stats

import _native_s_ as native

FULL = (0, 65535)


def sort(x, y, t, x_range=(0, 2, 2), y_range=(0, 1, 1)):
    return native.flim_sort(np.asarray(x, np.uint16), *x_range,
                            np.asarray(y, np.uint16), *y_range, np.asarray(t, np.uint16))


def statistics(counts, values, lo, hi):
    return [f(counts, values, lo, hi)
            for f in (native.flim_median, native.flim_mean, native.flim_intensity)]


# --- FLIM sort and statistics -------------------------------------------------

def reference_sort(x, x_min, x_max, x_bins, y, y_min, y_max, y_bins, t):
    """Counting sort by NumPy: bins by the same rule, then sorts by (pixel, t)."""
    ix = np.floor((x.astype(np.float64) - x_min) * (x_bins / (x_max - x_min)))
    iy = np.floor((y.astype(np.float64) - y_min) * (y_bins / (y_max - y_min)))
    inside = (ix >= 0) & (ix < x_bins) & (iy >= 0) & (iy < y_bins)
    pixel = (iy * x_bins + ix)[inside].astype(np.int64)
    order = np.lexsort((t[inside], pixel))
    counts = np.bincount(pixel, minlength=x_bins * y_bins).astype(np.int32)
    return counts.reshape(y_bins, x_bins), t[inside][order]


def reference_statistics(counts, values, lo, hi):
    median, mean, intensity = [], [], []
    start = 0
    for count in counts.ravel():
        segment = values[start:start + count].astype(np.int64)
        start += count
        window = segment[(segment >= lo) & (segment <= hi)]
        n = len(window)
        if n == 0:
            median.append(0.0)
        elif n % 2:
            median.append(float(window[n // 2]))
        else:
            median.append(float((window[n // 2 - 1] + window[n // 2]) >> 1))
        mean.append(math.fsum(window) / n if n else math.nan)
        intensity.append(float(n))
    return [np.reshape(r, counts.shape) for r in (median, mean, intensity)]


def test_documented_example():
    counts, values = sort([1, 0, 1], [0, 0, 0], [7, 5, 3])
    assert counts.dtype == np.int32 and values.dtype == np.uint16
    np.testing.assert_array_equal(counts, [[1, 2]])
    np.testing.assert_array_equal(values, [5, 3, 7])
    for (lo, hi), expected in [
        ((0, 65535), ([[5.0, 5.0]], [[5.0, 5.0]], [[1.0, 2.0]])),
        ((4, 65535), ([[5.0, 7.0]], [[5.0, 7.0]], [[1.0, 1.0]])),
    ]:
        for result, want in zip(statistics(counts, values, lo, hi), expected):
            assert result.dtype == np.float64
            np.testing.assert_array_equal(result, want)


# 16-bit coordinates are binned by tables from 65536 photons on; both ways
# must agree with the floating-point rule, also for awkward ranges.
@pytest.mark.parametrize("n", [1000, 70000])
@pytest.mark.parametrize("x_range, y_range", [
    ((0, 256, 16), (0, 256, 16)),
    ((1.5, 200.3, 37), (-3.0, 90.0, 5)),
    ((250, 10, 7), (0, 300, 1)),           # min above max bins in reverse
    ((0, 49, 1), (0, 7, 7)),               # x = 49 rounds into the last bin
])
def test_sort_and_statistics_match_numpy(n, x_range, y_range):
    rng = np.random.default_rng(n)
    x = rng.integers(0, 300, n, dtype=np.uint16)
    y = rng.integers(0, 300, n, dtype=np.uint16)
    t = rng.integers(0, 200, n, dtype=np.uint16)
    counts, values = native.flim_sort(x, *x_range, y, *y_range, t)
    want_counts, want_values = reference_sort(x, *x_range, y, *y_range, t)
    np.testing.assert_array_equal(counts, want_counts)
    np.testing.assert_array_equal(values, want_values)
    for lo, hi in [FULL, (50, 120), (77, 77), (130, 20)]:
        got = statistics(counts, values, lo, hi)
        for result, want in zip(got, reference_statistics(counts, values, lo, hi)):
            np.testing.assert_allclose(result, want, rtol=1e-12)
            np.testing.assert_array_equal(np.isnan(result), np.isnan(want))


def test_statistics_of_one_pixel():
    counts = np.array([[2, 0]], np.int32)
    values = np.array([3, 4], np.uint16)
    assert [s[0, 0] for s in statistics(counts, values, *FULL)] == [3.0, 3.5, 2.0]
    # An empty window, whether empty pixel, values outside it or lo above hi.
    for lo, hi in [(5, 9), (4, 3)]:
        median, mean, intensity = statistics(counts, values, lo, hi)
        np.testing.assert_array_equal(median, [[0.0, 0.0]])
        assert np.isnan(mean).all()
        np.testing.assert_array_equal(intensity, [[0.0, 0.0]])


def test_intensity_beyond_16_bits():
    n = 70000
    counts, values = sort(np.zeros(n), np.zeros(n), np.full(n, 9), (0, 1, 1), (0, 1, 1))
    assert native.flim_intensity(counts, values, *FULL)[0, 0] == n


@pytest.mark.parametrize("x, x_range", [
    ([0, 1, 2, 7], (0, 2, 2)),   # 2 and above lie beyond the range
    ([0, 1, 2, 3], (1, 3, 2)),   # 0 lies before it
])
def test_photons_outside_the_grid_are_left_out(x, x_range):
    counts, values = sort(x, [0] * 4, [10, 11, 12, 13], x_range)
    np.testing.assert_array_equal(counts, [[1, 1]])
    inside = [10 + i for i, v in enumerate(x) if x_range[0] <= v < x_range[1]]
    np.testing.assert_array_equal(values, inside)


def test_empty_range_counts_nothing():
    counts, values = sort([0, 1, 2], [0, 0, 0], [1, 2, 3], (1, 1, 2))
    np.testing.assert_array_equal(counts, [[0, 0]])
    assert values.shape == (0,)


def test_inputs_are_converted_and_may_differ_in_shape():
    x = np.array([[1, 0], [1, 1]], np.int64)[:, ::-1]    # a strided view, not uint16
    counts, values = native.flim_sort(x, 0, 2, 2, [0, 0, 0, 0], 0, 1, 1,
                                      np.array([4, 3, 2, 1], np.uint16).reshape(2, 2))
    np.testing.assert_array_equal(counts, [[1, 3]])
    np.testing.assert_array_equal(values, [4, 1, 2, 3])


def test_sort_errors():
    with pytest.raises(RuntimeError, match="^Inputs sizes mismatch$"):
        sort([1, 2], [1, 2], [1])
    with pytest.raises(RuntimeError, match="^Inputs sizes mismatch$"):
        sort([1, 2], [1], [1, 2])
    with pytest.raises(IndexError, match="out of bounds"):
        sort([], [], [])
    with pytest.raises(TypeError):
        native.flim_sort([1], 0, 2, -1, [1], 0, 2, 2, [1])
    with pytest.raises(ValueError, match="too large"):
        native.flim_sort([1], 0, 2, 2**40, [1], 0, 2, 2**40, [1])


@pytest.mark.parametrize("x_bins, y_bins", [(0, 3), (3, 0), (0, 0)])
def test_empty_grid_gives_empty_outputs(x_bins, y_bins):
    counts, values = sort([1, 2], [1, 2], [5, 6], (0, 4, x_bins), (0, 4, y_bins))
    assert counts.shape == (y_bins, x_bins) and counts.dtype == np.int32
    assert values.shape == (0,) and values.dtype == np.uint16


def test_statistics_read_the_first_two_axes():
    counts = np.ones((2, 3, 4), np.int32)
    values = np.arange(24, dtype=np.uint16)
    np.testing.assert_array_equal(native.flim_median(counts, values, *FULL),
                                  np.arange(6).reshape(2, 3))
    # A grid without columns has no pixels to compute.
    assert native.flim_mean(np.ones((2, 0), np.int32), values, *FULL).shape == (2, 0)


@pytest.mark.parametrize("counts, values, error, text", [
    (np.ones(3, np.int32), [1, 2, 3], IndexError, "^invalid axis"),
    (np.ones((0, 2), np.int32), [1], IndexError, "out of bounds"),
    (np.ones((1, 2), np.int32), np.array([], np.uint16), IndexError, "out of bounds"),
    # Counts and sorted values that cannot belong together.
    (np.array([[1, -1, 2]], np.int32), [1, 2], RuntimeError, "^Negative count -1 for pixel 1$"),
    (np.array([[2, 2]], np.int32), [1, 2, 3], RuntimeError,
     "^Counts add up to 4 values, but sorted holds only 3$"),
    (np.ones((2, 3, 0), np.int32), [1], RuntimeError, "fewer than their 2 x 3 pixels"),
])
def test_statistics_refuse_bad_inputs(counts, values, error, text):
    for function in (native.flim_median, native.flim_mean, native.flim_intensity):
        with pytest.raises(error, match=text):
            function(counts, values, 0, 10)


def test_window_bounds_are_16_bit():
    with pytest.raises(TypeError):
        native.flim_mean(np.ones((1, 1), np.int32), [1], 0, 65536)


# --- Model curves --------------------------------------------------------------

SQRT_HALF = 0.7071067811865476
FWHM_TO_SIGMA = 0.42466090014400953


def convolve_reference(irf, shift, tau, c, n):
    """The recursion written out operation by operation in Python doubles."""
    K = math.ceil(shift)
    x = shift - K
    o, t = math.exp(-1 / tau), math.exp(1 / tau)
    e, g, h = tau * -2, tau * tau + tau * tau, (tau + tau) * (tau + 1)
    d = t - 1
    w = d * (x * x)
    B = e + ((((tau + tau) - 1) * t) - 1)
    W0 = o * (((h + t * (1 - g)) + x * (e * d + 2)) - w)
    Wm = (o * 0.5) * (x * ((e - 3) + ((tau + tau) + 1) * t) + (tau * (t - 3) + (g * d + (w - 2))))
    Wp = (o * 0.5) * (tau * B + (w + x * B))
    Lm, L0, Lp = (x + 1) * (x * 0.5), 1 - x * x, (x * 0.5) * (x - 1)

    def sample(k):
        return float(irf[k]) if 0 <= k < len(irf) else 0.0

    out, u = [], 0.0
    for i in range(n):
        j = i - K
        F, G, H = sample(j - 1), sample(j), sample(j + 1)
        u = max(math.fma(u, o, Wm * F + (W0 * G + Wp * H)), 0.0)
        if c <= 1e-10:
            out.append(u)
        else:
            S = (Lm * F + L0 * G) + Lp * H
            out.append(max(math.fma(c / tau, S, ((tau - c) / tau) * u), 0.0))
    return np.array(out)


def emg_mass(n, centre, fwhm, tau):
    sigma = fwhm * FWHM_TO_SIGMA
    cdf = stats.exponnorm.cdf(np.arange(n + 1), tau / sigma, loc=centre, scale=sigma)
    return np.diff(cdf)


def test_curves_of_no_bins_are_empty():
    for curve in (native.flim_convolve([1.0], 0.5, 2, 0, 0), native.flim_gaussian_irf(0, 3, 2),
                  native.flim_gaussian_decay(0, 3, 2, 4)):
        assert curve.shape == (0,) and curve.dtype == np.float64
    with pytest.raises(IndexError):
        native.flim_convolve(np.array([]), 0.5, 2, 0, 10)


@pytest.mark.parametrize("centre, fwhm", [(20, 4), (3.7, 1.3), (-2.0, 6.0), (55.1, 0.4)])
def test_gaussian_irf_is_the_normal_mass_per_bin(centre, fwhm):
    n = 64
    sigma = fwhm * FWHM_TO_SIGMA
    want = np.diff(stats.norm.cdf(np.arange(n + 1), loc=centre, scale=sigma))
    np.testing.assert_allclose(native.flim_gaussian_irf(n, centre, fwhm), want, atol=1e-15)


def test_gaussian_irf_sum_and_symmetry():
    assert native.flim_gaussian_irf(40, 20, 4).sum() == pytest.approx(1, abs=1e-14)
    curve = native.flim_gaussian_irf(21, 10.5, 4)
    np.testing.assert_array_equal(curve[10::-1], curve[10:])


def test_gaussian_decay_documented_values():
    curve = native.flim_gaussian_decay(20, 10.3, 3, 5)
    assert curve[10] == pytest.approx(0.0908459, abs=1e-7)
    assert curve[15] == pytest.approx(0.0731379, abs=1e-7)


@pytest.mark.parametrize("centre, fwhm, tau", [(10.3, 3, 5), (4.0, 1.5, 0.7), (30.2, 6, 12)])
def test_gaussian_decay_is_the_emg_mass_per_bin(centre, fwhm, tau):
    n = 80
    np.testing.assert_allclose(native.flim_gaussian_decay(n, centre, fwhm, tau),
                               emg_mass(n, centre, fwhm, tau), rtol=1e-9, atol=1e-15)


def test_convolve_documented_values():
    irf = np.zeros(10)
    irf[5] = 1
    curve = native.flim_convolve(irf, 0, 3, 0, 30)
    np.testing.assert_array_equal(curve[:5], 0)
    np.testing.assert_allclose(curve[5:8], [0.196751, 0.251275, 0.180046], atol=1e-6)
    np.testing.assert_allclose(curve[8:] / curve[7:-1], math.exp(-1 / 3), rtol=1e-12)


@pytest.mark.parametrize("shift, tau, c", [
    (0, 3, 0), (2.3, 3, 0), (-1.7, 0.8, 1e-10), (4.5, 6, 1.5), (0.25, 2, 2), (-3, 5, 0.3),
])
def test_convolve_keeps_the_area_and_the_rounding(shift, tau, c):
    n = 400    # long enough for the decay to die out
    # A smooth IRF: nothing is clipped, so the area is kept on both paths.
    irf = 3.0 * native.flim_gaussian_irf(80, 40, 12)
    curve = native.flim_convolve(irf, shift, tau, c, n)
    assert curve.sum() == pytest.approx(irf.sum(), rel=1e-12)
    np.testing.assert_array_equal(curve, convolve_reference(irf, shift, tau, c, n))
    # Steps in the IRF make bins clip; the rounding must still be the same.
    rng = np.random.default_rng(int(tau * 10))
    rough = np.concatenate([np.zeros(8), rng.random(12), np.zeros(8)])
    np.testing.assert_array_equal(native.flim_convolve(rough, shift, tau, c, 60),
                                  convolve_reference(rough, shift, tau, c, 60))


def test_convolve_direct_term():
    irf = np.array([0.0, 1.0, 3.0, 2.0, 0.5])
    # An integer shift moves the IRF by whole bins; c = tau leaves nothing else.
    np.testing.assert_array_equal(native.flim_convolve(irf, 2, 4, 4, 9),
                                  [0, 0, 0, 1, 3, 2, 0.5, 0, 0])
    # Interpolation at a fractional shift may dip below 0; such bins are 0.
    assert (native.flim_convolve([0, 0, 5, 0, 0, 5], 0.5, 3, 3, 8) >= 0).all()
    # Up to 1e-10 the direct term is left out altogether.
    np.testing.assert_array_equal(native.flim_convolve(irf, 1.5, 2, 1e-10, 12),
                                  native.flim_convolve(irf, 1.5, 2, 0, 12))


@pytest.mark.parametrize("shift", [1e12, -1e12, 1e300, -math.inf])
def test_convolve_shift_beyond_any_grid(shift):
    curve = native.flim_convolve(np.ones(4), shift, 2, 0.5, 6)
    assert ((curve == 0) | np.isnan(curve)).all()


def gaussian_reference(n, centre, fwhm, tau=None):
    """Both Gaussian curves written out operation by operation."""
    sigma = fwhm * FWHM_TO_SIGMA
    r = SQRT_HALF / sigma
    if tau is None:
        return np.array([abs((math.erf(r * (centre - v)) - math.erf(r * ((centre - 1) - v))) * 0.5)
                         for v in map(float, range(n))])
    E, rt = math.exp(1 / tau), SQRT_HALF / (sigma * tau)
    P, s2 = 0.5 / (tau * tau), sigma * sigma
    A = s2 + centre * tau
    out = []
    for v in map(float, range(n)):
        l = (1 - centre) + v
        lower = math.erf(r * (v - centre)) * 0.5
        upper = math.erf(r * l) * 0.5
        q = math.exp(P * (s2 - (tau + tau) * l))
        r1 = E * math.erfc(rt * (A - tau * v))
        r2 = math.erfc(rt * (s2 + tau * ((centre - 1) - v)))
        out.append(abs(upper + (((q * 0.5) * (r1 - r2)) - lower)))
    return np.array(out)


@pytest.mark.parametrize("centre, fwhm, tau", [(10.3, 3, 5), (4.0, 1.5, 0.7), (-1.0, 8, 30)])
def test_gaussian_curves_keep_the_rounding(centre, fwhm, tau):
    np.testing.assert_array_equal(native.flim_gaussian_irf(50, centre, fwhm),
                                  gaussian_reference(50, centre, fwhm))
    np.testing.assert_array_equal(native.flim_gaussian_decay(50, centre, fwhm, tau),
                                  gaussian_reference(50, centre, fwhm, tau))
