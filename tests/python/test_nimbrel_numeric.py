"""The numeric wrappers of nimbrel take sequences and dataset views and
refuse values that a cast to the native type would change."""
import numpy as np
import pytest

import _native_s_
import nimbrel
from test_nimbrel import seven_file  # noqa: F401 (fixture)


def test_wrappers_take_views_and_sequences(seven_file):
    path, x, image = seven_file
    with nimbrel.Vault(path) as vault:
        view = vault["x"]
        np.testing.assert_array_equal(nimbrel.hist_1d(view, 0, 65536, 16),
                                      _native_s_.hist_1d(x, 0, 65536, 16))
        np.testing.assert_array_equal(
            nimbrel.hist_2d(view, 0, 65536, 4, x.astype(np.float64), 0, 65536, 4),
            _native_s_.hist_2d(x.astype(np.float64), 0, 65536, 4, x.astype(np.float64), 0, 65536, 4))
        counts, times = nimbrel.flim_sort(view, 0, 65536, 2, [0] * len(x), 0, 1, 1, view)
        assert counts.sum() == len(x) and np.array_equal(np.sort(times), np.sort(x))
    assert nimbrel.hist_1d([0.5, 1.5, 1.7, True], 0, 2, 2).tolist() == [1, 3]
    labels = nimbrel.labels_2d([[1, 2], [3, 4]], [0, 1, 1], 0, 2, [0, 0, 1.0], 0, 2)
    assert labels.tolist() == [1, 2, 4]  # flat position x_bins * iy + ix


@pytest.mark.parametrize("call, message", [
    (lambda: nimbrel.flim_sort([1.7], 0, 1, 1, [0], 0, 1, 1, [0]), "x: 1.7 does not fit uint16"),
    (lambda: nimbrel.flim_sort([0], 0, 1, 1, [70000], 0, 1, 1, [0]), "y: 70000 does not fit uint16"),
    (lambda: nimbrel.flim_sort([0], 0, 1, 1, [0], 0, 1, 1, [-1]), "t: -1 does not fit uint16"),
    (lambda: nimbrel.flim_sort([np.nan], 0, 1, 1, [0], 0, 1, 1, [0]), "x: nan does not fit"),
    (lambda: nimbrel.labels_2d([[2**40]], [0], 0, 1, [0], 0, 1), "labels: 1099511627776 does not fit int32"),
    (lambda: nimbrel.hist_2d(np.array([2**63], np.uint64), 0, 1, 1, np.array([2**53 + 1]), 0, 1, 1),
     "does not fit float64"),
    (lambda: nimbrel.hist_1d(["a"], 0, 1, 1), "expected numbers"),
])
def test_values_a_cast_would_change_raise(call, message):
    with pytest.raises((ValueError, TypeError), match=message):
        call()
