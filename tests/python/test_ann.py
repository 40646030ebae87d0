"""Neural networks: evaluation from the flat weight layout and training."""
import threading
import time

import numpy as np
import pytest

import _native_s_ as ns


def weight_count(layers):
    sizes = list(layers) + [1]
    return sum(sizes[k + 1] * (sizes[k] + 1) for k in range(len(sizes) - 1))


def unflatten(layers, flat):
    """(bias, W) per transition; W is (outputs, inputs), stored column-major."""
    sizes = list(layers) + [1]
    out, pos = [], 0
    for k in range(len(sizes) - 1):
        n_in, n_out = sizes[k], sizes[k + 1]
        bias = flat[pos:pos + n_out]
        pos += n_out
        weights = flat[pos:pos + n_in * n_out].reshape(n_in, n_out).T
        pos += n_in * n_out
        out.append((bias, weights))
    return out


def numpy_forward(layers, flat, samples):
    values = np.asarray(samples, dtype=np.float64).reshape(-1, layers[0])
    transitions = unflatten(layers, np.asarray(flat, dtype=np.float64))
    for k, (bias, weights) in enumerate(transitions):
        values = values @ weights.T + bias
        if k + 1 < len(transitions):
            values = np.tanh(values)
    return values[:, 0]


@pytest.fixture()
def rng():
    return np.random.default_rng(7)


# ---------------------------------------------------------------- evaluation

@pytest.mark.parametrize("layers, flat, x, expected", [
    ([1], [0.5, 2.0], [[0.0], [1.0], [-3.0]], [0.5, 2.5, -5.5]),
    ([1, 1], [0.1, 2.0, -0.3, 1.5], [[0.0], [1.0]],
     [1.5 * np.tanh(0.1) - 0.3, 1.5 * np.tanh(2.1) - 0.3]),
    # b0(0) b0(1) W0(0,0) W0(1,0) W0(0,1) W0(1,1) b1 W1(0,0) W1(0,1)
    ([2, 2], [0.1, -0.2, 0.5, -1.0, 2.0, 0.25, 0.3, 1.5, -0.7], [[1.0, 0.0], [-2.0, 3.0]],
     [0.3 + 1.5 * np.tanh(0.1 + 0.5 * 1.0) - 0.7 * np.tanh(-0.2 - 1.0),
      0.3 + 1.5 * np.tanh(0.1 - 1.0 + 6.0) - 0.7 * np.tanh(-0.2 + 2.0 + 0.75)]),
])
def test_documented_layouts(layers, flat, x, expected):
    y = ns.ann_evaluate(layers, np.array(flat), np.array(x))
    assert y.dtype == np.float64 and y.shape == (len(expected),)
    np.testing.assert_allclose(y, expected, rtol=1e-14, atol=1e-15)


def test_agrees_with_numpy_in_every_block_and_dtype(rng):
    layers = [4, 16, 16]
    flat = rng.normal(scale=0.4, size=weight_count(layers))
    x = rng.normal(size=(130, 4))  # blocks of 64, 64 and 2
    expected = numpy_forward(layers, flat, x)
    np.testing.assert_allclose(ns.ann_evaluate(layers, flat, x), expected, rtol=1e-12, atol=1e-13)
    # One sample at a time gives the same outputs as the blocks.
    singles = [ns.ann_evaluate(layers, flat, row)[0] for row in x]
    np.testing.assert_allclose(singles, expected, rtol=1e-12, atol=1e-13)
    # Weights of any shape and non-contiguous data are read as packed values.
    np.testing.assert_allclose(
        ns.ann_evaluate(layers, flat.reshape(1, -1), np.asfortranarray(x)), expected, rtol=1e-12)
    reversed_x = x[::-1]
    np.testing.assert_allclose(ns.ann_evaluate(layers, flat, reversed_x), expected[::-1],
                               rtol=1e-12, atol=1e-13)

    # float32 weights compute in float and return float32; data rounded to float.
    y32 = ns.ann_evaluate(layers, flat.astype(np.float32), x)
    assert y32.dtype == np.float32
    expected32 = numpy_forward(layers, flat.astype(np.float32), x.astype(np.float32))
    np.testing.assert_allclose(y32, expected32, rtol=1e-4, atol=1e-5)


def test_uint16_and_float32_data_are_converted():
    layers = [2]
    flat = np.array([1.0, 0.5, -0.25])
    raw = np.array([[0, 65535], [1000, 3]], dtype=np.uint16)
    np.testing.assert_array_equal(ns.ann_evaluate(layers, flat, raw),
                                  [1.0 - 0.25 * 65535, 1.0 + 500 - 0.75])
    x = np.array([[0.1, 0.2]], dtype=np.float32)
    np.testing.assert_array_equal(ns.ann_evaluate(layers, flat, x),
                                  [1.0 + 0.5 * float(x[0, 0]) - 0.25 * float(x[0, 1])])


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_agrees_with_scikit_learn_tanh_regressor(rng):
    sklearn = pytest.importorskip("sklearn.neural_network")
    x = rng.uniform(-2, 2, size=(300, 3))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2]
    model = sklearn.MLPRegressor(hidden_layer_sizes=(6, 5), activation="tanh",
                                 max_iter=50, random_state=0).fit(x, y)
    flat = np.concatenate([np.concatenate([b, w.ravel()])
                           for b, w in zip(model.intercepts_, model.coefs_)])
    np.testing.assert_allclose(ns.ann_evaluate([3, 6, 5], flat, x), model.predict(x),
                               rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("layers, weights, data, error, message", [
    ([], np.zeros(2), np.zeros(2), RuntimeError, "AAN layers are not provided"),
    ([1], np.zeros(2, dtype=np.int64), np.zeros(2), RuntimeError, "Unsupported weights type"),
    ([1], np.zeros(3), np.zeros(2), RuntimeError, "Wrong number of weights, got 3, expect 2"),
    ([3], np.zeros(4), np.zeros(10), RuntimeError, "Inconsitent data size"),
    ([1], np.zeros(2), np.zeros(2, dtype=np.int32), RuntimeError, "Unsupported data type: i"),
    ([1], np.zeros(2), np.zeros(2, dtype=bool), RuntimeError, "Unsupported data type: b"),
    ([1], np.zeros(2), np.zeros(2, dtype=np.float16), RuntimeError, "Unsupported data type: f"),
    ([2**62, 2**62], np.zeros(2), np.zeros(2), RuntimeError, "Layer sizes are too large"),
    ([1], np.zeros(0), np.zeros(2), IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    ([1], np.zeros(2), np.zeros((0, 1)), IndexError, "out of bounds for axis 0 with size 0"),
    ([1], np.zeros(2), np.array(1.0), IndexError, "too many indices for an array"),
])
def test_evaluate_errors(layers, weights, data, error, message):
    with pytest.raises(error, match=f"^{message}" if error is RuntimeError else message):
        ns.ann_evaluate(layers, weights, data)


def test_evaluate_checks_in_order_and_rejects_bad_arguments():
    # Weight count is checked before data size, data size before data type.
    with pytest.raises(RuntimeError, match="^Wrong number of weights"):
        ns.ann_evaluate([3], np.zeros(5), np.zeros(10, dtype=np.int32))
    with pytest.raises(RuntimeError, match="^Inconsitent data size"):
        ns.ann_evaluate([3], np.zeros(4), np.zeros(10, dtype=np.int32))
    with pytest.raises(TypeError):
        ns.ann_evaluate([-1], np.zeros(2), np.zeros(2))
    with pytest.raises(TypeError):
        ns.ann_evaluate([1], weights=np.zeros(2), data=np.zeros(2))


def test_zero_samples_and_zero_inputs():
    assert ns.ann_evaluate([2], np.zeros(3), np.zeros((1, 0))).shape == (0,)
    assert ns.ann_evaluate([0], np.array([4.0]), np.zeros((1, 0))).shape == (0,)


# ------------------------------------------------------------------ training

def no_progress(line):
    return None


def line_problem(n=30):
    x = np.linspace(-1, 1, n)
    return x, 0.75 - 2.5 * x


def test_loss_enumeration():
    names = ["NO_LOSS", "HUBER_LOSS", "SOFTL1_LOSS", "CAUCHY_LOSS", "ARCTAN_LOSS", "TUKEY_LOSS"]
    assert {name: int(getattr(ns.LossFunctionName, name)) for name in names} == \
        {name: value for value, name in enumerate(names)}
    assert not hasattr(ns, "HUBER_LOSS")


@pytest.mark.parametrize("loss", list(ns.LossFunctionName.__members__.values()) + [17])
def test_train_recovers_an_exact_line(loss):
    x, y = line_problem()
    weights, report = ns.ann_train([1], [0.0, 0.0], x, y, loss, 1.0, 1, 100, no_progress)
    assert weights.dtype == np.float64 and weights.shape == (2,)
    np.testing.assert_allclose(weights, [0.75, -2.5], atol=1e-6)
    assert isinstance(report, str) and "Solver Summary" in report


def test_train_fits_a_smooth_function_and_the_result_evaluates_alike(rng):
    layers = [2, 10]
    x = rng.uniform(-1, 1, size=(500, 2))
    y = np.sin(2 * x[:, 0]) * np.cos(x[:, 1])
    start = rng.normal(scale=0.5, size=weight_count(layers))
    weights, _ = ns.ann_train(np.array(layers), start, x, y, 0, 1.0, 2, 200, no_progress)
    fitted = ns.ann_evaluate(layers, weights, x)
    np.testing.assert_allclose(fitted, numpy_forward(layers, weights, x), rtol=1e-12, atol=1e-13)
    assert np.sqrt(np.mean((fitted - y) ** 2)) < 1e-3


def test_huber_loss_down_weights_a_block_with_an_outlier():
    x, y = line_problem(64)
    y = y.copy()
    y[5] += 50.0  # all in the first of eight blocks
    plain, _ = ns.ann_train([1], [0.0, 0.0], x, y, ns.LossFunctionName.NO_LOSS, 0.1, 1, 100,
                            no_progress)
    robust, _ = ns.ann_train([1], [0.0, 0.0], x, y, ns.LossFunctionName.HUBER_LOSS, 0.1, 1, 100,
                             no_progress)
    plain_error = np.abs(plain - [0.75, -2.5]).max()
    robust_error = np.abs(robust - [0.75, -2.5]).max()
    assert robust_error < plain_error / 5


def test_callback_sees_each_iteration_and_can_stop_the_fit():
    x, y = line_problem()
    lines = []
    ns.ann_train([1], [0.0, 0.0], x, y, 0, 1.0, 1, 100, lambda line: lines.append(line))
    assert len(lines) >= 2
    assert lines[0].startswith("   0: f: ") and " li: " in lines[0]

    for answer in (True, False, 0):
        calls = []
        weights, report = ns.ann_train([1], [0.0, 0.0], x, y, 0, 1.0, 1, 100,
                                       lambda line: calls.append(line) or answer)
        assert len(calls) == 1
        assert "USER_SUCCESS" in report
        np.testing.assert_array_equal(weights, [0.0, 0.0])


def test_callback_exception_propagates():
    x, y = line_problem()

    class Stop(Exception):
        pass

    def callback(line):
        if not line.startswith("   0"):
            raise Stop("enough")

    with pytest.raises(Stop, match="enough"):
        ns.ann_train([1], [0.0, 0.0], x, y, 0, 1.0, 1, 100, callback)


def test_other_threads_run_while_training(rng):
    layers = [3, 32]
    x = rng.normal(size=(60000, 3))
    y = np.tanh(x @ [0.5, -1.0, 0.25])
    start = rng.normal(scale=0.3, size=weight_count(layers))
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    calls = []
    thread = threading.Thread(target=tick)
    thread.start()
    try:
        ns.ann_train(layers, start, x, y, 0, 1.0, 1, 3,
                     lambda line: calls.append(time.perf_counter()))
    finally:
        stop.set()
        thread.join()
    # Count ticks in the middle half of the stretches between callbacks, where
    # only native code ran; had the solver kept the interpreter lock, the
    # ticking thread could only run a few switch intervals around a callback.
    ticks = np.array(ticks)
    inside = sum(np.count_nonzero((ticks > a + (b - a) / 4) & (ticks < b - (b - a) / 4))
                 for a, b in zip(calls, calls[1:]))
    assert inside > 0


@pytest.mark.parametrize("args, error, message", [
    (([2], [0.0] * 3, np.zeros(7), np.zeros(3)), RuntimeError,
     r"^Inconsisten number of parameters INPUTS\(2\)\*SAMPLES\(3\) != INPUTS_SIZE\(7$"),
    (([1], [0.0] * 5, np.zeros(3), np.zeros(3)), RuntimeError,
     "^Wrong weights size, got 5, exepected 2$"),
    (([0], [0.0], np.zeros(3), np.zeros(3)), RuntimeError, "^Invalid number of inputs$"),
    (([1], [0.0, 0.0], np.zeros((1, 0)), np.zeros((1, 0))), RuntimeError, "^No samples provided$"),
    (([1], [0.0, 0.0], [1.0, np.inf, 2.0], np.zeros(3)), RuntimeError,
     "^Non-finite value inf in inputs at index 1$"),
    (([1], [0.0, 0.0], np.zeros(3), [0.0, 1.0, np.nan]), RuntimeError,
     "^Non-finite value nan in targets at index 2$"),
    (([1], [np.nan, 0.0], np.zeros(3), np.zeros(3)), RuntimeError,
     "^Non-finite value nan in weights at index 0$"),
    (([], [0.0], np.zeros(3), np.zeros(3)), IndexError, "out of bounds for axis 0 with size 0"),
    (([1], [0.0, 0.0], np.zeros(3), np.array(1.0)), IndexError, "too many indices"),
])
def test_train_errors(args, error, message):
    with pytest.raises(error, match=message):
        ns.ann_train(*args, 0, 1.0, 1, 10, no_progress)


@pytest.mark.parametrize("scale", [0.0, -1.0, float("nan"), float("inf")])
def test_robust_loss_needs_a_positive_scale(scale):
    x, y = line_problem()
    with pytest.raises(RuntimeError, match="^Invalid loss scale"):
        ns.ann_train([1], [0.0, 0.0], x, y, ns.LossFunctionName.CAUCHY_LOSS, scale, 1, 10,
                     no_progress)


def test_train_rejects_bad_argument_kinds_and_odd_counts():
    x, y = line_problem()
    with pytest.raises(TypeError):
        ns.ann_train([1], [0.0, 0.0], x, y, 0, 1.0, 1, 10, "not callable")
    with pytest.raises(TypeError):
        ns.ann_train([1], [0.0, 0.0], x, y, 0, 1.0, -1, 10, no_progress)
    with pytest.raises(RuntimeError, match="^Invalid number of threads"):
        ns.ann_train([1], [0.0, 0.0], x, y, 0, 1.0, 10**6, 10, no_progress)
    # Zero threads trains on one; a huge iteration limit is no limit.
    weights, _ = ns.ann_train([1], [0.0, 0.0], x, y, 0, 1.0, 0, 2**63, no_progress)
    np.testing.assert_allclose(weights, [0.75, -2.5], atol=1e-6)
