"""hist_1d and hist_2d: the binning rule, agreement with NumPy, the argument
checks and their order, and inputs of any memory layout."""
import numpy as np
import pytest

import _native_s_ as native

SAMPLE_TYPES = [
    np.int8, np.int16, np.int32, np.int64, np.uint8,
    np.uint16, np.uint32, np.uint64, np.float32, np.float64,
]


@pytest.mark.parametrize(
    "values, lo, hi, bins, expected",
    [
        ([0, 0.5, 1, 1.5, 2, -0.1], 0, 2, 4, [1, 1, 1, 1]),
        # The product rounds just below 1: the upper end lands in the last bin.
        ([49], 0, 49, 1, [1]),
        # A reversed range bins (max, min] from the top down.
        ([10, 1, 0], 10, 0, 10, [1, 0, 0, 0, 0, 0, 0, 0, 0, 1]),
        ([np.nan, np.inf, -np.inf, 0.5], 0, 1, 2, [0, 1]),
        ([1, 1, 2], 1, 1, 2, [0, 0]),
    ],
)
def test_binning_rule(values, lo, hi, bins, expected):
    result = native.hist_1d(np.array(values, dtype=np.float64), lo, hi, bins)
    assert result.dtype == np.int32
    assert result.tolist() == expected


def test_int64_samples_are_rounded_to_double_first():
    # In unit bins over [2^53 - 2, 2^53 + 2), 2^53 + 1 would fall in bin 3,
    # but it rounds to 2^53 (bin 2).
    base = 2.0**53
    values = np.array([2**53 + 1, 2**53 - 1], dtype=np.int64)
    assert native.hist_1d(values, base - 2, base + 2, 4).tolist() == [0, 1, 1, 0]


def test_hist_2d_counts_in_pixel_order():
    result = native.hist_2d(np.array([2.5]), 0, 3, 3, np.array([1.5]), 0, 2, 2)
    assert result.shape == (3, 2)
    assert result.dtype == np.int32
    # Column 2, row 1 is pixel 3 * 1 + 2.
    assert result.ravel().tolist() == [0, 0, 0, 0, 0, 1]


def random_samples(dtype, n, lo, hi, rng):
    """Values spread beyond [lo, hi), converted to dtype."""
    spread = hi - lo
    values = rng.uniform(lo - spread / 4, hi + spread / 4, n)
    if np.dtype(dtype).kind in "iu":
        info = np.iinfo(dtype)
        values = np.clip(np.floor(values), info.min, info.max)
    return values.astype(dtype)


# Bin edges that are exact doubles, so that NumPy's edge comparisons agree
# with the scaled offset. NumPy counts values at the upper end of its range,
# which are left out of the comparison.
RANGES = [(0.0, 64.0, 32), (-16.0, 48.0, 16), (48.0, 0.0, 24)]


@pytest.mark.parametrize("n", [1_000, 300_000])
@pytest.mark.parametrize("dtype", SAMPLE_TYPES)
def test_hist_1d_agrees_with_numpy(dtype, n):
    rng = np.random.default_rng(n)
    for lo, hi, bins in RANGES:
        values = random_samples(dtype, n, min(lo, hi), max(lo, hi), rng)
        result = native.hist_1d(values, lo, hi, bins)
        # The offset from lo, rounded as the binning rule rounds it; a
        # reversed range counts the negated offset upwards.
        span = abs(hi - lo)
        offsets = (values.astype(np.float64) - lo) * np.sign(hi - lo)
        expected, _ = np.histogram(offsets[offsets != span], bins, (0, span))
        np.testing.assert_array_equal(result, expected, err_msg=f"range {lo}, {hi}")


@pytest.mark.parametrize("n", [1_000, 300_000])
@pytest.mark.parametrize("dtype", SAMPLE_TYPES)
def test_hist_2d_agrees_with_numpy(dtype, n):
    rng = np.random.default_rng(n + 1)
    x = random_samples(dtype, n, 0, 64, rng)
    y = random_samples(dtype, n, -16, 48, rng)
    result = native.hist_2d(x, 0, 64, 16, y, -16, 48, 8)
    assert result.shape == (16, 8)
    kept = (x != 64) & (y != 48)
    expected, _, _ = np.histogram2d(
        x[kept].astype(np.float64), y[kept].astype(np.float64), [16, 8], [[0, 64], [-16, 48]]
    )
    # Memory order is rows by y of x_bins entries each.
    np.testing.assert_array_equal(result.reshape(8, 16), expected.T)


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[::-1],
        lambda a: a[::3],
        lambda a: a.reshape(40, 50).T,
        lambda a: np.asfortranarray(a.reshape(40, 50)),
    ],
    ids=["reversed", "strided", "transposed", "fortran"],
)
def test_views_count_their_elements_in_memory_order_of_a_copy(view):
    values = view(np.random.default_rng(2).uniform(0, 10, 2000))
    packed = np.ascontiguousarray(values)
    np.testing.assert_array_equal(
        native.hist_1d(values, 0, 10, 7), native.hist_1d(packed, 0, 10, 7)
    )
    np.testing.assert_array_equal(
        native.hist_2d(values, 0, 10, 7, packed[::-1].copy(), 0, 10, 5),
        native.hist_2d(packed, 0, 10, 7, packed[::-1].copy(), 0, 10, 5),
    )


def test_repeated_calls_start_from_zero():
    values = np.random.default_rng(3).integers(0, 100, 5000).astype(np.uint16)
    first = native.hist_1d(values, 0, 100, 10)
    second = native.hist_1d(values, 0, 100, 10)
    assert first is not second
    np.testing.assert_array_equal(first, second)
    assert first.sum() == 5000
    plane = [native.hist_2d(values, 0, 100, 4, values, 0, 100, 5) for _ in range(2)]
    np.testing.assert_array_equal(plane[0], plane[1])
    assert plane[0].sum() == 5000


@pytest.mark.parametrize(
    "values, text",
    [
        (np.array([True, False]), "Unsupported type: b"),
        (np.array([1 + 2j]), "Unsupported type: c"),
        (np.array([1.0], dtype=np.float16), "Unsupported type: f"),
        (np.array([1.0], dtype=">f8"), "Unsupported type: f"),
        (np.array(["a"], dtype=object), "Unsupported type: O"),
    ],
)
def test_hist_1d_unsupported_types(values, text):
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        native.hist_1d(values, 0, 1, 2)


def test_hist_2d_argument_checks():
    with pytest.raises(RuntimeError, match=r"^Unsupported type: x=i, y=f$"):
        native.hist_2d(np.zeros(3, np.int32), 0, 1, 2, np.zeros(3), 0, 1, 2)
    with pytest.raises(
        RuntimeError, match=r"^Argument sizes are inconsistent x\.size == 3, y\.size == 2$"
    ):
        native.hist_2d(np.zeros(3), 0, 1, 2, np.zeros(2), 0, 1, 2)


@pytest.mark.parametrize(
    "call, error, text",
    [
        # The result comes first: no bins fails before the type is looked at.
        (lambda: native.hist_1d(np.array([True]), 0, 1, 0), IndexError,
         "index 0 is out of bounds for axis 0 with size 0"),
        (lambda: native.hist_2d(np.zeros(2), 0, 1, 0, np.zeros(3), 0, 1, 2), IndexError,
         "index 0 is out of bounds for axis 0 with size 0"),
        # Sizes before types, types before the input's contents.
        (lambda: native.hist_2d(np.zeros(3, np.int8), 0, 1, 2, np.zeros(2), 0, 1, 2),
         RuntimeError, "Argument sizes are inconsistent"),
        (lambda: native.hist_1d(np.zeros(0, bool), 0, 1, 2), RuntimeError,
         "Unsupported type: b"),
        (lambda: native.hist_1d(np.zeros(0), 0, 1, 2), IndexError,
         "index 0 is out of bounds for axis 0 with size 0"),
        (lambda: native.hist_1d(np.zeros((0, 3)), 0, 1, 2), IndexError,
         "index 0 is out of bounds for axis 0 with size 0"),
        (lambda: native.hist_2d(np.zeros(0), 0, 1, 2, np.zeros(0), 0, 1, 2), IndexError,
         "index 0 is out of bounds for axis 0 with size 0"),
        (lambda: native.hist_1d(np.array(0.5), 0, 1, 2), IndexError,
         "too many indices for an array"),
    ],
)
def test_step_order_and_empty_arrays(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_empty_rows_axis_gives_an_empty_result():
    result = native.hist_2d(np.zeros(4), 0, 1, 3, np.zeros(4), 0, 1, 0)
    assert result.shape == (3, 0)


def test_arguments_are_positional_and_bins_non_negative():
    with pytest.raises(TypeError):
        native.hist_1d(np.zeros(3), 0, 1, bins=2)
    with pytest.raises(TypeError):
        native.hist_1d(np.zeros(3), 0, 1, -1)
    with pytest.raises(TypeError):
        native.hist_1d([0.5, 0.7], 0, 1, 2)


def test_refuses_more_samples_than_a_count_holds():
    # A zero-stride view: refused before it would be copied to 2 GiB.
    values = np.broadcast_to(np.int8(1), (2**31,))
    with pytest.raises(OverflowError, match="Too many samples: 2147483648"):
        native.hist_1d(values, 0, 2, 2)
    with pytest.raises(OverflowError, match="Too many samples"):
        native.hist_2d(values, 0, 2, 2, values, 0, 2, 2)


def test_refuses_bin_counts_numpy_cannot_allocate():
    with pytest.raises(ValueError, match="Too many bins"):
        native.hist_1d(np.zeros(3), 0, 1, 2**63)
    with pytest.raises(ValueError):
        native.hist_2d(np.zeros(3), 0, 1, 2**32, np.zeros(3), 0, 1, 2**32)
