"""The numeric functions of `_native_s_`, taking what users hold.

    hist_1d(values, min, max, bins)
    hist_2d(x, x_min, x_max, x_bins, y, y_min, y_max, y_bins)
    flim_sort(x, x_min, x_max, x_bins, y, y_min, y_max, y_bins, t)
    labels_2d(labels, x, x_min, x_max, y, y_min, y_max)

Inputs may be arrays, sequences or `Dataset` views (each read once). An input
the native function would cast to its own type is cast here first, and a
value that the cast would change (1.7 or 70000 or -1 into uint16) raises
ValueError instead of being counted somewhere else.
"""
from __future__ import annotations

import warnings

import numpy as np

import _native_s_

# The element types the histogram and label functions take as they are.
NATIVE_TYPES = tuple(np.dtype(t) for t in (np.int8, np.int16, np.int32, np.int64, np.uint8,
                                           np.uint16, np.uint32, np.uint64, np.float32, np.float64))


def exact_cast(values, dtype, what: str) -> np.ndarray:
    """`values` as an array of `dtype`; ValueError if any value would change."""
    array = np.asarray(values)
    dtype = np.dtype(dtype)
    if array.dtype == dtype:
        return array
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{what}: expected numbers, got an array of {array.dtype}")
    if _always_exact(array.dtype, dtype):
        return array.astype(dtype)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        converted = array.astype(dtype)
        changed = _differs(array, converted)
    if np.any(changed):
        bad = array[changed].flat[0].item()
        raise ValueError(f"{what}: {bad!r} does not fit {dtype} unchanged")
    return converted


def _always_exact(source: np.dtype, target: np.dtype) -> bool:
    """Whether every value of `source` converts to `target` unchanged (numpy
    calls int64 to float64 safe, but it rounds above 2**53)."""
    if not np.can_cast(source, target, "safe"):
        return False
    if source.kind in "iu" and target.kind == "f":
        return source.itemsize * 8 <= np.finfo(target).nmant + 1
    return True


def _differs(original: np.ndarray, converted: np.ndarray) -> np.ndarray:
    """Where a converted value is not the original one (compared exactly:
    in Python integers for 64-bit integers, whose float form rounds)."""
    if original.dtype.kind in "iu" and converted.dtype.kind in "iu":
        info_from, info_to = np.iinfo(original.dtype), np.iinfo(converted.dtype)
        low, high = max(info_from.min, info_to.min), min(info_from.max, info_to.max)
        return (original < low) | (original > high)
    if original.dtype.kind == "f" and converted.dtype.kind in "iu":
        info = np.iinfo(converted.dtype)
        within = (original >= info.min) & (original <= float(info.max))
        return ~within | (np.trunc(original) != original)
    # To floating point: the value must survive the round trip.
    back = converted.astype(original.dtype)
    same = back == original
    if original.dtype.kind == "f":
        same |= np.isnan(original) & np.isnan(converted)
    return ~same


def _values(values, what: str) -> np.ndarray:
    array = np.asarray(values)
    if array.dtype in NATIVE_TYPES:
        return array
    if array.dtype.kind == "b":
        return array.astype(np.uint8)
    if array.dtype.kind in "iuf":
        target = np.float64 if array.dtype.kind == "f" else np.int64
        return exact_cast(array, target, what)
    raise TypeError(f"{what}: expected numbers, got an array of {array.dtype}")


def _pair(x, y):
    """x and y in one element type that holds both unchanged."""
    x, y = _values(x, "x"), _values(y, "y")
    if x.dtype == y.dtype:
        return x, y
    common = np.result_type(x.dtype, y.dtype)
    if common not in NATIVE_TYPES:
        common = np.dtype(np.float64)
    return exact_cast(x, common, "x"), exact_cast(y, common, "y")


def hist_1d(values, min, max, bins):
    """Counts of `values` in `bins` uniform bins over [min, max), int32."""
    return _native_s_.hist_1d(_values(values, "values"), min, max, bins)


def hist_2d(x, x_min, x_max, x_bins, y, y_min, y_max, y_bins):
    """Counts of the points (x[i], y[i]) on an x_bins by y_bins grid, int32."""
    x, y = _pair(x, y)
    return _native_s_.hist_2d(x, x_min, x_max, x_bins, y, y_min, y_max, y_bins)


def flim_sort(x, x_min, x_max, x_bins, y, y_min, y_max, y_bins, t):
    """Per-pixel counts and the arrival times t sorted pixel by pixel (uint16 inputs)."""
    x, y, t = (exact_cast(v, np.uint16, what) for v, what in ((x, "x"), (y, "y"), (t, "t")))
    return _native_s_.flim_sort(x, x_min, x_max, x_bins, y, y_min, y_max, y_bins, t)


def labels_2d(labels, x, x_min, x_max, y, y_min, y_max):
    """Each photon's label from an int32 label image laid out like hist_2d."""
    labels = exact_cast(labels, np.int32, "labels")
    x, y = _pair(x, y)
    return _native_s_.labels_2d(labels, x, x_min, x_max, y, y_min, y_max)
