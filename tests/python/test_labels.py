"""labels_2d: per-photon labels from a label image."""
import numpy as np
import pytest

import _native_s_ as native

TYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
         np.float32, np.float64]
SQUARE = np.array([[1, 2], [3, 4]], np.int32)


def labels(image, x, y, x_range=(0, 2), y_range=(0, 2)):
    return native.labels_2d(image, x, *x_range, y, *y_range)


def reference_labels(image, x, x_min, x_max, y, y_min, y_max):
    x_bins, y_bins = image.shape[:2]
    ix = np.floor((x.astype(np.float64) - x_min) * (x_bins / (x_max - x_min)))
    iy = np.floor((y.astype(np.float64) - y_min) * (y_bins / (y_max - y_min)))
    inside = (ix >= 0) & (ix < x_bins) & (iy >= 0) & (iy < y_bins)
    out = np.zeros(len(x), np.int32)
    out[inside] = image.ravel()[(iy * x_bins + ix)[inside].astype(np.intp)]
    return out


def test_documented_example():
    result = labels(SQUARE, np.array([1.0, 0, 5]), np.array([0.0, 1, 0]))
    assert result.dtype == np.int32
    np.testing.assert_array_equal(result, [2, 3, 0])


def test_image_is_read_in_pixel_order():
    image = np.arange(6, dtype=np.int32).reshape(3, 2)     # x_bins 3, y_bins 2
    assert labels(image, np.array([2]), np.array([1]), (0, 3), (0, 2))[0] == 5


def test_outside_and_negative_labels():
    image = -SQUARE
    x = np.array([np.nan, 0.5, 2.0, 0.5, 1.5])
    y = np.array([0.5, np.nan, 0.5, -0.01, 1.5])
    np.testing.assert_array_equal(labels(image, x, y), [0, 0, 0, 0, -4])
    # x_max itself can round into the last bin: 49 * (1 / 49) < 1.
    one = np.array([[7]], np.int32)
    assert labels(one, np.array([49.0]), np.array([0.0]), (0, 49), (0, 1))[0] == 7


# 8- and 16-bit coordinates use lookup tables once there are more photons than
# table entries; every type and both ways must follow the binning rule.
@pytest.mark.parametrize("dtype", TYPES)
@pytest.mark.parametrize("n", [500, 70000])
def test_matches_numpy(dtype, n):
    rng = np.random.default_rng(n)
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else None
    low, high = (max(info.min, -40), min(info.max, 300)) if info else (-40, 300)
    x = rng.uniform(low, high, n).astype(dtype)
    y = rng.uniform(low, high, n).astype(dtype)
    image = rng.integers(-100, 100, (17, 9), dtype=np.int32)
    for x_range, y_range in [((-10.5, 120.0), (3, 250)), ((200, -30), (0, 9))]:
        np.testing.assert_array_equal(
            native.labels_2d(image, x, *x_range, y, *y_range),
            reference_labels(image, x, *x_range, y, *y_range))


def test_views_and_further_axes():
    image = np.arange(8, dtype=np.int32).reshape(2, 2, 2)   # only the first 4 values count
    x, y = np.array([0, 1, 0, 1]), np.array([0, 0, 1, 1])
    np.testing.assert_array_equal(labels(image, x, y), [0, 1, 2, 3])
    # A transposed image and strided coordinates are read as their values show.
    np.testing.assert_array_equal(labels(SQUARE.T, x[::-1], y[::-1]), [4, 2, 3, 1])
    image = SQUARE.copy()
    labels(image, x, y)
    np.testing.assert_array_equal(image, SQUARE)


@pytest.mark.parametrize("image, x, y, error, text", [
    (SQUARE.astype(np.int64), np.zeros(2), np.zeros(2), RuntimeError,
     "^LABELS is expected to be INT32 type$"),
    # The type check of the image comes before every other.
    (SQUARE.astype(np.int64), np.zeros(3), np.zeros(2), RuntimeError,
     "^LABELS is expected to be INT32 type$"),
    (SQUARE, np.zeros(3), np.zeros(2), RuntimeError,
     r"^Argument sizes are inconsistent x.size == 3, y.size == 2$"),
    (np.ones(4, np.int32), np.zeros(3), np.zeros(2), RuntimeError, "inconsistent"),
    (np.ones(4, np.int32), np.zeros(2), np.zeros(2), IndexError, "^invalid axis"),
    (np.ones((0, 2), np.int32), np.zeros(2), np.zeros(2), IndexError, "out of bounds"),
    (SQUARE, np.zeros(0), np.zeros(0), IndexError, "out of bounds"),
    (SQUARE, np.zeros(0, np.bool_), np.zeros(0, np.bool_), IndexError, "out of bounds"),
    (SQUARE, np.zeros(2, np.float32), np.zeros(2), RuntimeError,
     "^Unsupported type: x=f, y=f$"),
    (SQUARE, np.zeros(2, np.bool_), np.zeros(2, np.bool_), RuntimeError,
     "^Unsupported type: x=b, y=b$"),
    # An image whose later axes are empty holds no labels to read.
    (np.ones((2, 2, 0), np.int32), np.zeros(2), np.zeros(2), RuntimeError,
     "^LABELS holds 0 values, fewer than its 2 x 2 pixels$"),
])
def test_errors(image, x, y, error, text):
    with pytest.raises(error, match=text):
        labels(image, x, y)


def test_coordinates_must_be_arrays():
    with pytest.raises(TypeError):
        labels(SQUARE, [0.5], [0.5])


def test_image_without_rows_labels_nothing():
    result = labels(np.ones((2, 0), np.int32), np.array([0.5, 1.5]), np.array([0.5, 1.5]))
    np.testing.assert_array_equal(result, [0, 0])
