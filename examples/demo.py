"""Demo on built-in synthetic data: a simulated photon list from a
position-sensitive detector is histogrammed into an arrival-time decay and a
detector image."""
import time

import numpy as np

import _native_s_ as ns


def synthetic_photons(count, seed=7):
    """Photons from a Gaussian spot on a 12-bit detector with an exponential
    decay of 2.5 ns behind a 0.1 ns wide instrument response."""
    rng = np.random.default_rng(seed)
    x = np.clip(rng.normal(2048, 400, count), 0, 4095).astype(np.uint16)
    y = np.clip(rng.normal(1800, 300, count), 0, 4095).astype(np.uint16)
    dt = rng.exponential(2.5, count) + rng.normal(1.0, 0.1, count)
    return x, y, dt


def main():
    count = 5_000_000
    x, y, dt = synthetic_photons(count)
    print(f"{count:,} synthetic photons")

    start = time.perf_counter()
    decay = ns.hist_1d(dt, 0.0, 20.0, 200)
    image = ns.hist_2d(x, 0.0, 4096.0, 256, y, 0.0, 4096.0, 256)
    elapsed = time.perf_counter() - start

    centres = (np.arange(200) + 0.5) * 0.1
    tail = (centres > 3.0) & (decay > 0)
    slope = np.polyfit(centres[tail], np.log(decay[tail]), 1)[0]
    rows = image.reshape(256, 256)  # rows by y, columns by x
    peak_row, peak_column = np.unravel_index(np.argmax(rows), rows.shape)
    print(f"decay histogram: {decay.sum():,} photons in range, peak at {centres[np.argmax(decay)]:.2f} ns, "
          f"fitted lifetime {-1.0 / slope:.2f} ns (simulated 2.50 ns)")
    print(f"detector image: {image.sum():,} photons, brightest pixel at column {peak_column}, row {peak_row} "
          f"(spot centre at column 128, row 112)")
    print(f"both histograms in {elapsed * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
