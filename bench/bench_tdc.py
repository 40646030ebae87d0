"""Times tdc_decode, correlate_two_channels and render_chunk against
vectorised NumPy versions of the same computations, alternately in one
process, and prints the best time of each and their ratio.

Run: PYTHONPATH=build/dev/python python bench/bench_tdc.py [rounds]
"""
import sys
import time

import numpy as np

import _native_s_ as native
from timing import best_times

SLOT_MASK = np.uint64((1 << 20) - 1)
SLOT_FIELDS = [(1, 40), (1, 20), (1, 0), (2, 40), (2, 20), (2, 0), (3, 40), (3, 20), (3, 0)]


def decode_numpy(raw):
    words = raw.view(np.uint64).reshape(-1, 4)
    extra = (words[:, 2] >> np.uint64(60)).astype(np.int64)
    tags = (words[:, 1] >> np.uint64(60)).astype(np.uint8)
    times = np.empty((len(words), 10), np.uint64)
    times[:, 0] = words[:, 0]
    for j, (word, shift) in enumerate(SLOT_FIELDS):
        times[:, 1 + j] = words[:, 0] + ((words[:, word] >> np.uint64(shift)) & SLOT_MASK)
    # Slot j (1..9) is used when j >= 10 - n; the base time always is.
    used = np.arange(10)[None, :] + extra[:, None] >= 10
    used[:, 0] = True
    return np.repeat(tags, extra + 1), times[used]


def correlate_numpy(times1, times2):
    # Sorted inputs: each channel-2 event lands after the channel-1 events
    # not later than it, which is the two-way merge with channel 1 first.
    n1, n2 = len(times1), len(times2)
    at2 = np.searchsorted(times1, times2, side="right") + np.arange(n2)
    is2 = np.zeros(n1 + n2, bool)
    is2[at2] = True
    merged = np.empty(n1 + n2, np.uint64)
    merged[at2] = times2
    merged[~is2] = times1
    steps = np.diff(merged).view(np.int64)
    forward = steps[~is2[:-1] & is2[1:]]
    backward = -steps[is2[:-1] & ~is2[1:]]
    return np.concatenate([forward, backward])


class SumRenderNumpy:
    """The sum renderer with a rebuild interval of 0 (fixed tables), which
    makes every word independent of the others."""

    def __init__(self, period, calibration, n, max_code, scale):
        mask = 511 if max_code <= 512 else 1023 if max_code <= 1024 else 2047
        self.mask = np.uint64(mask)
        counts = np.bincount((calibration[:n] & self.mask).astype(np.int64), minlength=mask + 1)
        self.density = counts / n
        self.edge = np.cumsum(counts[::-1])[::-1] / n
        self.period, self.scale, self.rendered = period, scale, 0

    def render_chunk(self, words):
        codes = (words & self.mask).astype(np.intp)
        steps = np.arange(self.rendered + 1, self.rendered + 1 + len(words)) % self.period
        self.rendered += len(words)
        place = self.edge[codes] - steps * (1.0 / self.period) * self.density[codes]
        return self.scale * ((words >> np.uint64(10)).astype(np.float64) - place)


def race_pair(rounds, native_call, numpy_call):
    """Best native and numpy seconds, timed alternately."""
    best = best_times({"native": native_call, "numpy": numpy_call}, rounds)
    return best["native"], best["numpy"]


def report(name, count, unit, best_native, best_numpy):
    print(f"{name:28s} native {best_native * 1e3:8.2f} ms ({best_native / count * 1e9:6.2f} ns/{unit})"
          f"   numpy {best_numpy * 1e3:8.2f} ms   ratio {best_numpy / best_native:6.1f}x")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rng = np.random.default_rng(1)

    records = 10**6
    words = rng.integers(0, 2**63, size=(records, 4), dtype=np.uint64)
    words[:, 2] = (words[:, 2] & np.uint64(2**60 - 1)) | (
        rng.integers(0, 10, records).astype(np.uint64) << np.uint64(60))
    raw = words.view(np.uint8).reshape(-1)
    assert all(np.array_equal(a, b) for a, b in zip(native.tdc_decode(raw), decode_numpy(raw)))
    report("tdc_decode 1e6 records", records, "record",
           *race_pair(rounds, lambda: native.tdc_decode(raw), lambda: decode_numpy(raw)))

    events = 10**7
    times1 = np.cumsum(rng.integers(1, 1000, events, dtype=np.uint64))
    times2 = np.cumsum(rng.integers(1, 1000, events, dtype=np.uint64))
    assert np.array_equal(native.correlate_two_channels(times1, times2),
                          correlate_numpy(times1, times2))
    report("correlate 2 x 1e7 events", 2 * events, "event",
           *race_pair(rounds, lambda: native.correlate_two_channels(times1, times2),
                      lambda: correlate_numpy(times1, times2)))

    count = 10**7
    calibration = rng.integers(0, 2**40, 10**5, dtype=np.uint64)
    chunk = rng.integers(0, 2**40, count, dtype=np.uint64)
    renderer = native.TdcSumRenderer()
    renderer.create(7, calibration, len(calibration), 0, 511, 1000.0)
    reference = SumRenderNumpy(7, calibration, len(calibration), 511, 1000.0)
    assert np.allclose(renderer.render_chunk(chunk), reference.render_chunk(chunk), rtol=0, atol=1e-3)
    report("render_chunk sum 1e7 words", count, "word",
           *race_pair(rounds, lambda: renderer.render_chunk(chunk),
                      lambda: reference.render_chunk(chunk)))
    for name, cls, period in [("sum", native.TdcSumRenderer, 7), ("random", native.TdcStdRndRenderer, 1)]:
        for interval in (10**4, 1):
            renderer = cls()
            renderer.create(period, calibration, len(calibration), interval, 511, 1000.0)
            words = chunk if interval > 1 else chunk[: count // 100]
            for method in ("render_chunk", "render_chunk_picosecond_int"):
                best = min(_timed(getattr(renderer, method), words) for _ in range(rounds))
                print(f"{method} {name} b={interval}: {best / len(words) * 1e9:.2f} ns/word")


def _timed(call, argument):
    start = time.perf_counter()
    call(argument)
    return time.perf_counter() - start


if __name__ == "__main__":
    main()
