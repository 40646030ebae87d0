"""Times ann_evaluate and ann_train against numpy and scikit-learn.

Each round runs every contender once, alternating, in this one process; the
best time of each is kept and the ratios printed (>1: ours is faster).

    PYTHONPATH=build/dev/python python bench/bench_ann.py [rounds]
"""
import re
import sys
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.neural_network import MLPRegressor

import _native_s_ as ns
from timing import best_times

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


def bench_evaluate(rng):
    layers = [4, 16, 16]
    x = rng.normal(size=(1_000_000, 4))
    flat = rng.normal(scale=0.4, size=weight_count(layers))
    transitions = split(layers, flat)
    model = MLPRegressor(hidden_layer_sizes=(16, 16), activation="tanh", max_iter=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(x[:100], x[:100, 0])
    model.intercepts_ = [b.copy() for b, _ in transitions]
    model.coefs_ = [w.copy() for _, w in transitions]

    ours = ns.ann_evaluate(layers, flat, x)
    assert np.allclose(ours, numpy_forward(transitions, x), rtol=1e-12, atol=1e-12)
    assert np.allclose(ours, model.predict(x), rtol=1e-12, atol=1e-12)
    t = best_times({
        "ann_evaluate": lambda: ns.ann_evaluate(layers, flat, x),
        "numpy": lambda: numpy_forward(transitions, x),
        "MLPRegressor.predict": lambda: model.predict(x),
    }, ROUNDS)
    print(f"evaluate [4, 16, 16], 1e6 samples: ann_evaluate {t['ann_evaluate'] * 1e3:.1f} ms, "
          f"numpy {t['numpy'] * 1e3:.1f} ms, MLPRegressor.predict "
          f"{t['MLPRegressor.predict'] * 1e3:.1f} ms")
    print(f"  ratio numpy / ann_evaluate: {t['numpy'] / t['ann_evaluate']:.2f}")
    print(f"  ratio MLPRegressor.predict / ann_evaluate: "
          f"{t['MLPRegressor.predict'] / t['ann_evaluate']:.2f}")


def bench_train(rng):
    layers = [2, 12]
    x = rng.uniform(-1, 1, size=(5000, 2))
    y = np.sin(2 * x[:, 0]) * np.cos(1.5 * x[:, 1])

    def sklearn_fit():
        model = MLPRegressor(hidden_layer_sizes=(12,), activation="tanh", solver="lbfgs",
                             alpha=0.0, max_iter=300, tol=0.0, random_state=1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            model.fit(x, y)
        return model

    target_mse = np.mean((sklearn_fit().predict(x) - y) ** 2)
    # Glorot-like start, as scikit-learn uses.
    start = np.concatenate([
        np.concatenate([np.zeros(n_out), rng.uniform(-1, 1, n_in * n_out) *
                        np.sqrt(6 / (n_in + n_out))])
        for n_in, n_out in zip(layers + [1], layers[1:] + [1])])
    cost_pattern = re.compile(r"f: *(\S+)")
    reached = []

    def ours():
        def stop_at_target(line):
            mse = 2 * float(cost_pattern.search(line).group(1)) / len(y)
            return True if mse <= target_mse else None
        weights, _ = ns.ann_train(layers, start, x, y, 0, 1.0, 2, 1000, stop_at_target)
        reached.append(np.mean((ns.ann_evaluate(layers, weights, x) - y) ** 2))

    t = best_times({"ann_train": ours, "MLPRegressor lbfgs": sklearn_fit}, ROUNDS)
    print(f"train [2, 12], 5000 samples to training MSE {target_mse:.3e} "
          f"(ann_train reached {min(reached):.3e}): ann_train {t['ann_train'] * 1e3:.1f} ms, "
          f"MLPRegressor(solver='lbfgs') {t['MLPRegressor lbfgs'] * 1e3:.1f} ms")
    print(f"  ratio MLPRegressor lbfgs / ann_train: {t['MLPRegressor lbfgs'] / t['ann_train']:.2f}")


if __name__ == "__main__":
    generator = np.random.default_rng(0)
    bench_evaluate(generator)
    bench_train(generator)
