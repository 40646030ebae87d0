"""The main job end to end on built-in synthetic data.

1. Simulate a FLIM acquisition: photon positions from a detector image with
   three regions of known lifetime, arrival times from an exponential decay
   behind a Gaussian instrument response.
2. Write the photons to a seven vault, read them back and check them.
3. Sort the photons per pixel; compute intensity and mean-lifetime images.
4. Label photons by region and fit each region's decay with the model curve.
5. Save the images as PNG files and print a summary with timings.

Run it with `bash scripts/demo.sh` (or `.venv/bin/python examples/demo.py`);
`--photons N` changes the size, `--out DIR` where the files go.
"""
import argparse
import os
import time

# The solver library logs line-search retries to stderr; the demo reports its
# own results instead. Read when the library loads, so set before the import.
os.environ.setdefault("GLOG_minloglevel", "2")

import numpy as np

import nimbrel

BIN_NS = 0.05            # width of one arrival-time bin
TIME_BINS = 256          # 12.8 ns measurement window
IRF_CENTRE = 40.0        # bins (2 ns)
IRF_FWHM = 6.0           # bins (0.3 ns)
DETECTOR = 4096          # 12-bit positions
PIXELS = 128
REGIONS = {1: ("background", 2.0), 2: ("cell", 4.0), 3: ("membrane", 1.0)}  # lifetimes in ns


class Timer:
    def __init__(self):
        self.laps = []

    def __call__(self, label):
        timer = self

        class Lap:
            def __enter__(self):
                self.start = time.perf_counter()

            def __exit__(self, *exc):
                timer.laps.append((label, time.perf_counter() - self.start))

        return Lap()


def region_image():
    """Labels of the PIXELS x PIXELS image: 1 background, 2 a cell, 3 its membrane."""
    iy, ix = np.mgrid[0:PIXELS, 0:PIXELS]
    radius = np.hypot(ix - 64.0, iy - 60.0)
    labels = np.ones((PIXELS, PIXELS), dtype=np.int32)
    labels[radius < 36] = 2
    labels[(radius >= 30) & (radius < 36)] = 3
    return labels


def simulate(count, labels, rng):
    """Photons with positions drawn from a bright spot over a dim background and
    arrival times from their region's lifetime."""
    spot = rng.random(count) < 0.7
    x = np.where(spot, rng.normal(2048, 700, count), rng.uniform(0, DETECTOR, count))
    y = np.where(spot, rng.normal(1900, 700, count), rng.uniform(0, DETECTOR, count))
    on_detector = (x >= 0) & (x < DETECTOR) & (y >= 0) & (y < DETECTOR)
    x, y = x[on_detector].astype(np.uint16), y[on_detector].astype(np.uint16)
    count = len(x)
    region = labels[y // (DETECTOR // PIXELS), x // (DETECTOR // PIXELS)]
    tau_bins = np.array([0.0] + [REGIONS[k][1] / BIN_NS for k in sorted(REGIONS)])[region]
    sigma = IRF_FWHM / (2 * np.sqrt(2 * np.log(2)))
    arrival = rng.normal(IRF_CENTRE, sigma, count) + rng.exponential(tau_bins)
    keep = (arrival >= 0) & (arrival < TIME_BINS)
    return x[keep], y[keep], arrival[keep].astype(np.uint16)


def fit_decay(histogram):
    """Fits amplitude, lifetime, IRF centre and width and a constant background
    to a decay histogram with the gradient solver; returns the lifetime in ns."""
    n = len(histogram)
    data = histogram.astype(np.float64)
    weights = 1.0 / np.maximum(data, 1.0)

    def model(p):
        amplitude, tau, centre, fwhm, background = np.exp(p[0]), np.exp(p[1]), p[2], np.exp(p[3]), np.exp(p[4])
        return amplitude * nimbrel.flim_gaussian_decay(n, centre, fwhm, tau) + background

    def cost(p):
        return 0.5 * float(np.sum(weights * (model(p) - data) ** 2))

    def cost_and_gradient(p):
        value = cost(p)
        if not np.isfinite(value):
            return None
        gradient = np.empty_like(p)
        for k in range(len(p)):
            step = 1e-6 * max(1.0, abs(p[k]))
            up, down = p.copy(), p.copy()
            up[k] += step
            down[k] -= step
            gradient[k] = (cost(up) - cost(down)) / (2 * step)
        return value, gradient

    start = np.array([np.log(data.sum()), np.log(2.0 / BIN_NS), float(np.argmax(data)),
                      np.log(IRF_FWHM * 1.5), np.log(max(data[:10].mean(), 1.0))])
    options = nimbrel.GradientSolverOptions()
    options.max_num_iterations = 500
    nimbrel.opt_solve_gradient(options, cost_and_gradient, start)
    return float(np.exp(start[1])) * BIN_NS


def save_images(out_dir, intensity, lifetime):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    paths = []
    for name, image, label, cmap in (
        ("intensity.png", intensity, "photons per pixel", "gray"),
        ("lifetime.png", lifetime, "mean lifetime (ns)", "viridis"),
    ):
        figure, axes = plt.subplots(figsize=(5, 4.2), dpi=100)
        shown = axes.imshow(image, origin="lower", cmap=cmap)
        figure.colorbar(shown, ax=axes, label=label)
        axes.set_xlabel("x pixel")
        axes.set_ylabel("y pixel")
        path = os.path.join(out_dir, name)
        figure.savefig(path, bbox_inches="tight")
        plt.close(figure)
        paths.append(path)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--photons", type=int, default=4_000_000)
    parser.add_argument("--out", default="demo-output")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    timer = Timer()
    rng = np.random.default_rng(2024)
    labels = region_image()

    with timer("simulate"):
        x, y, t = simulate(args.photons, labels, rng)

    vault_path = os.path.join(args.out, "acquisition.seven")
    if os.path.exists(vault_path):
        os.remove(vault_path)
    with timer("write seven vault"):
        with nimbrel.Vault(vault_path, create_if_missing=True, read_only=False) as vault:
            columns = (("x", x), ("y", y), ("dt", t))
            # A seven file takes all its datasets before the first append.
            for name, _ in columns:
                vault.create_dataset(f"photons/{name}", np.dtype(np.uint16), ())
            for name, values in columns:
                vault.append(f"/photons/{name}", values)
            vault.set_attribute("time_bin_ns", str(BIN_NS))
            vault.set_attribute("detector", f"{DETECTOR}x{DETECTOR}")

    with timer("read seven vault"):
        with nimbrel.Vault(vault_path) as vault:
            x_read, y_read, t_read = (vault[f"/photons/{n}"][:] for n in ("x", "y", "dt"))
    assert all(np.array_equal(a, b) for a, b in ((x, x_read), (y, y_read), (t, t_read)))

    with timer("sort per pixel"):
        counts, sorted_times = nimbrel.flim_sort(x_read, 0.0, DETECTOR, PIXELS,
                                                 y_read, 0.0, DETECTOR, PIXELS, t_read)
    window = (int(IRF_CENTRE) + 10, TIME_BINS - 1)
    with timer("intensity and mean-lifetime images"):
        intensity = nimbrel.flim_intensity(counts, sorted_times, 0, TIME_BINS - 1)
        mean_time = nimbrel.flim_mean(counts, sorted_times, *window)
    # For an exponential tail the mean delay past the window start is the lifetime.
    lifetime = (mean_time - window[0]) * BIN_NS

    with timer("label photons and fit decays"):
        photon_labels = nimbrel.labels_2d(labels, x_read, 0.0, DETECTOR, y_read, 0.0, DETECTOR)
        fitted = {}
        for label, (name, _) in REGIONS.items():
            times = t_read[photon_labels == label]
            fitted[label] = fit_decay(nimbrel.hist_1d(times, 0.0, TIME_BINS, TIME_BINS))

    with timer("save PNG images"):
        images = save_images(args.out, intensity, np.nan_to_num(lifetime, nan=0.0))

    size_mb = os.path.getsize(vault_path) / 1e6
    print(f"{len(t):,} photons simulated; seven vault {vault_path}: {size_mb:.1f} MB "
          f"({size_mb * 1e6 / len(t) / 3:.2f} bytes per value)")
    print(f"image {PIXELS}x{PIXELS}: {int(counts.sum()):,} photons sorted, "
          f"brightest pixel {int(intensity.max()):,} photons")
    print("lifetimes in ns; the image mean is biased low where the decay outlasts the window")
    print("region        simulated  image mean  fitted decay")
    for label, (name, tau) in REGIONS.items():
        region_mean = np.nanmean(np.where(labels == label, lifetime, np.nan))
        print(f"  {name:<12}{tau:>9.2f}{region_mean:>12.2f}{fitted[label]:>14.2f}")
    print("timings:")
    for label, seconds in timer.laps:
        print(f"  {label:<36}{seconds * 1e3:>9.1f} ms")
    print("images: " + ", ".join(images))


if __name__ == "__main__":
    main()
