"""Times the fitting functions against the usual Python alternatives.

Robust linear least squares (bisquare weights, A of 1000 x 4, 2000 right-hand
columns) against statsmodels' RLM fitted column by column and against a
vectorised numpy IRLS of the same algorithm; the gradient solver against
scipy's L-BFGS-B on an extended Rosenbrock function at equal tolerance (both
stop on the largest gradient component only, with the same L-BFGS rank and
the usual scaling of the initial inverse Hessian). Each contender runs
alternately in every round; the best time of each is kept. Our functions run
on one thread, so the BLAS of the others is held to one thread as well.

    PYTHONPATH=build/dev/python python bench/bench_fit.py [--rounds 3] [--columns 2000]
"""
import argparse
import os
import warnings

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np
import statsmodels.api as sm
from scipy.optimize import minimize, rosen, rosen_der

import _native_s_ as m
from timing import race

BISQUARE_C = 4.685


def robust_problem(n, p, k, seed=0):
    rng = np.random.default_rng(seed)
    A = np.c_[np.ones(n), rng.normal(size=(n, p - 1))]
    B = A @ rng.normal(size=(p, k)) + rng.standard_t(3, size=(n, k))
    outliers = rng.random((n, k)) < 0.05
    B[outliers] += rng.normal(scale=50, size=outliers.sum())
    return A, B


def statsmodels_loop(A, B):
    norm = sm.robust.norms.TukeyBiweight()
    return np.column_stack([sm.RLM(B[:, i], A, M=norm).fit().params for i in range(B.shape[1])])


def numpy_irls(A, B):
    """The same reweighting, all columns at once, with weighted normal equations."""
    n, p = A.shape
    q, _ = np.linalg.qr(A)
    adjust = 1 / np.sqrt(1 - np.minimum(np.sum(q * q, axis=1), 0.9999))[:, None]
    tiny = 1e-6 * B.std(axis=0, ddof=1)
    tiny[tiny == 0] = 1
    mid = p + (n - p) // 2
    X = np.linalg.lstsq(A, B, rcond=None)[0]
    for _ in range(50):
        R = (B - A @ X) * adjust
        part = np.partition(np.abs(R), [mid - 1, mid], axis=0)
        median = (part[mid - 1] + part[mid]) * 0.5 if (n - p) % 2 else part[mid - 1]
        U = R / (np.maximum(median / 0.6745, tiny) * BISQUARE_C)
        W = np.where(np.abs(U) < 1, (1 - U * U) ** 2, 0.0)
        gram = np.einsum("ni,nk,nj->kij", A, W, A, optimize=True)
        rhs = np.einsum("ni,nk->ki", A, W * B, optimize=True)
        previous, X = X, np.linalg.solve(gram, rhs[..., None])[..., 0].T
        if not np.any(np.abs(X - previous) > 2.0**-26 * np.maximum(np.abs(X), np.abs(previous))):
            break
    return X


def rosenbrock(x):
    return rosen(x), rosen_der(x)


def counted(f):
    def wrapper(x):
        wrapper.calls += 1
        return f(x)
    wrapper.calls = 0
    return wrapper


def ours_gradient(start, tolerance, rank):
    options = m.GradientSolverOptions()
    options.gradient_tolerance = tolerance
    options.function_tolerance = 0.0
    options.parameter_tolerance = 0.0
    options.max_lbfgs_rank = rank
    options.use_approximate_eigenvalue_bfgs_scaling = True
    options.max_num_iterations = 10000
    x = start.copy()
    f = counted(rosenbrock)
    report = m.opt_solve_gradient(options, f, x)
    assert "CONVERGENCE" in report, report
    return x, f.calls


def scipy_gradient(start, tolerance, rank):
    f = counted(rosenbrock)
    result = minimize(f, start, jac=True, method="L-BFGS-B",
                      options={"gtol": tolerance, "ftol": 0.0, "maxcor": rank,
                               "maxiter": 10000, "maxfun": 100000})
    return result.x, f.calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--columns", type=int, default=2000)
    args = parser.parse_args()
    warnings.simplefilter("ignore")

    A, B = robust_problem(1000, 4, args.columns)
    best, results = race({
        "opt_robust_lls": lambda: m.opt_robust_lls(A, B, m.BISQUARE),
        "statsmodels RLM loop": lambda: statsmodels_loop(A, B),
        "numpy IRLS": lambda: numpy_irls(A, B),
    }, args.rounds)
    ours = best["opt_robust_lls"]
    print(f"robust LLS, A 1000 x 4, {args.columns} columns, bisquare, best of {args.rounds}")
    for name, seconds in best.items():
        gap = np.abs(results[name] - results["opt_robust_lls"]).max()
        print(f"  {name:22s} {seconds:8.3f} s   ratio {seconds / ours:7.1f}x"
              f"   max |dx| vs ours {gap:.1e}")

    start = np.tile([-1.2, 1.0], 50)
    tolerance, rank = 1e-8, 10
    best, results = race({
        "opt_solve_gradient": lambda: ours_gradient(start, tolerance, rank),
        "scipy L-BFGS-B": lambda: scipy_gradient(start, tolerance, rank),
    }, args.rounds)
    ours = best["opt_solve_gradient"]
    print(f"gradient solver, Rosenbrock in 100 dimensions, gradient tolerance {tolerance}, "
          f"L-BFGS rank {rank}, best of {args.rounds}")
    for name, seconds in best.items():
        x, calls = results[name]
        print(f"  {name:22s} {seconds:8.3f} s   ratio {seconds / ours:7.2f}x"
              f"   {calls} evaluations, max |x - 1| {np.abs(x - 1).max():.1e}")


if __name__ == "__main__":
    main()
