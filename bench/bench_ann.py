"""Times ann_evaluate and ann_train against numpy and scikit-learn.

Each round runs every contender once, alternating, in this one process; the
best time of each is kept and the ratios printed (>1: ours is faster).
numpy and scikit-learn run with one BLAS thread. ann_evaluate uses every core
the process may run on and ann_train the thread count it is given (1 here);
--one-core pins the process to one core for the single-threaded figures.

    PYTHONPATH=build/dev/python python bench/bench_ann.py [--one-core] [rounds]
"""
import re
import sys
import warnings

from timing import best_times, limit_threads_from_argv, load_now

describe_threads = limit_threads_from_argv(sys.argv)

import numpy as np  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.neural_network import MLPRegressor  # noqa: E402

import _native_s_ as ns  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5


def weight_count(layers):
    sizes = list(layers) + [1]
    return sum(sizes[k + 1] * (sizes[k] + 1) for k in range(len(sizes) - 1))


def split(layers, flat):
    """Per transition (bias, W as inputs x outputs), the scikit-learn shapes."""
    sizes = list(layers) + [1]
    out, pos = [], 0
    for n_in, n_out in zip(sizes, sizes[1:]):
        bias = flat[pos:pos + n_out]
        weights = flat[pos + n_out:pos + n_out + n_in * n_out].reshape(n_in, n_out)
        pos += n_out + n_in * n_out
        out.append((bias, weights))
    return out


def numpy_forward(transitions, x):
    for bias, weights in transitions[:-1]:
        x = np.tanh(x @ weights + bias)
    bias, weights = transitions[-1]
    return (x @ weights + bias)[:, 0]


def bench_evaluate(rng, dtype):
    layers = [4, 16, 16]
    x = rng.normal(size=(1_000_000, 4)).astype(dtype)
    flat = rng.normal(scale=0.4, size=weight_count(layers)).astype(dtype)
    transitions = split(layers, flat)
    tolerance = 1e-12 if dtype == "float64" else 1e-5
    contenders = {
        "ann_evaluate": lambda: ns.ann_evaluate(layers, flat, x),
        "numpy": lambda: numpy_forward(transitions, x),
    }
    ours = ns.ann_evaluate(layers, flat, x)
    assert np.allclose(ours, numpy_forward(transitions, x), rtol=tolerance, atol=tolerance)
    if dtype == "float64":
        model = MLPRegressor(hidden_layer_sizes=(16, 16), activation="tanh", max_iter=1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            model.fit(x[:100], x[:100, 0])
        model.intercepts_ = [b.copy() for b, _ in transitions]
        model.coefs_ = [w.copy() for _, w in transitions]
        assert np.allclose(ours, model.predict(x), rtol=1e-12, atol=1e-12)
        contenders["MLPRegressor.predict"] = lambda: model.predict(x)
    t = best_times(contenders, ROUNDS)
    print(f"evaluate [4, 16, 16] {dtype}, 1e6 samples: " + ", ".join(
        f"{name} {seconds * 1e3:.1f} ms" for name, seconds in t.items()) + f" ({load_now()})")
    for name in t:
        if name != "ann_evaluate":
            print(f"  ratio {name} / ann_evaluate: {t[name] / t['ann_evaluate']:.2f}")


def glorot_start(layers, rng):
    """The start scikit-learn uses: zero biases, Glorot-uniform weights."""
    return np.concatenate([
        np.concatenate([np.zeros(n_out), rng.uniform(-1, 1, n_in * n_out) *
                        np.sqrt(6 / (n_in + n_out))])
        for n_in, n_out in zip(layers + [1], layers[1:] + [1])])


def bench_train(rng, layers, samples):
    x = rng.uniform(-1, 1, size=(samples, 2))
    y = np.sin(2 * x[:, 0]) * np.cos(1.5 * x[:, 1])

    def sklearn_fit():
        model = MLPRegressor(hidden_layer_sizes=tuple(layers[1:]), activation="tanh",
                             solver="lbfgs", alpha=0.0, max_iter=300, tol=0.0, random_state=1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            model.fit(x, y)
        return model

    target_mse = np.mean((sklearn_fit().predict(x) - y) ** 2)
    start = glorot_start(layers, rng)
    cost_pattern = re.compile(r"f: *(\S+)")
    reached = []

    def ours():
        def stop_at_target(line):
            mse = 2 * float(cost_pattern.search(line).group(1)) / len(y)
            return True if mse <= target_mse else None
        weights, _ = ns.ann_train(layers, start, x, y, 0, 1.0, 1, 1000, stop_at_target)
        reached.append(np.mean((ns.ann_evaluate(layers, weights, x) - y) ** 2))

    t = best_times({"ann_train": ours, "MLPRegressor lbfgs": sklearn_fit}, ROUNDS)
    print(f"train {layers}, {samples} samples, 1 thread, to training MSE {target_mse:.3e} "
          f"(ann_train reached {min(reached):.3e}): ann_train {t['ann_train'] * 1e3:.1f} ms, "
          f"MLPRegressor(solver='lbfgs') {t['MLPRegressor lbfgs'] * 1e3:.1f} ms ({load_now()})")
    print(f"  ratio MLPRegressor lbfgs / ann_train: {t['MLPRegressor lbfgs'] / t['ann_train']:.2f}")


if __name__ == "__main__":
    describe_threads()
    generator = np.random.default_rng(0)
    bench_evaluate(generator, "float64")
    bench_evaluate(generator, "float32")
    bench_train(generator, [2, 12], 5000)
    bench_train(generator, [2, 8, 8], 20000)
