"""Reading photon values from a legacy version-2 photon file through Vault,
against reading the same values from a seven file.

    python bench/bench_rux.py [photons] [rounds]

Defaults: 10**8 photons (uint16 /photons/x), 5 rounds. The two reads
alternate in one process; the best time of each is reported with the ratio.
The seven comparison is skipped when this build has no seven backend.
"""
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import _native_s_  # noqa: E402
import rux_files  # noqa: E402


def photon_positions(n):
    """Detector positions: 12-bit values clustered around a spot, as real data are."""
    rng = np.random.default_rng(1)
    return np.clip(rng.normal(2048, 300, n), 0, 4095).astype(np.uint16)


def write_seven(path, values):
    vault = _native_s_.Vault()
    try:
        vault.open(path, create_if_missing=True, read_only=False, backend="seven")
        vault.create_dataset("/photons/x", np.dtype(np.uint16), ())
        vault.append("/photons/x", values)
        vault.close()
        return True
    except RuntimeError as error:
        print(f"seven backend not available ({error}); comparison skipped")
        return False


def time_read(path, n, backend):
    start = time.perf_counter()
    vault = _native_s_.Vault()
    vault.open(path, backend=backend)
    values = vault.read("/photons/x", 0, n)
    vault.close()
    return time.perf_counter() - start, values


def main():
    n = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**8
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    values = photon_positions(n)
    with tempfile.TemporaryDirectory() as directory:
        rux_path = os.path.join(directory, "photons.rux")
        seven_path = os.path.join(directory, "photons.seven")
        rux_files.write_v2(rux_path, {"/photons/x.int16": values.tobytes()}, {})
        has_seven = write_seven(seven_path, values)
        best = {"rux": float("inf"), "seven": float("inf")}
        for _ in range(rounds):
            elapsed, got = time_read(rux_path, n, "rux")
            assert np.array_equal(got, values)
            best["rux"] = min(best["rux"], elapsed)
            if has_seven:
                elapsed, got = time_read(seven_path, n, "seven")
                assert np.array_equal(got, values)
                best["seven"] = min(best["seven"], elapsed)
        mb = values.nbytes / 1e6
        print(f"photons: {n}, rounds: {rounds}")
        print(f"rux   (version 2): {best['rux']:.3f} s  {mb / best['rux']:.0f} MB/s")
        if has_seven:
            print(f"seven            : {best['seven']:.3f} s  {mb / best['seven']:.0f} MB/s")
            print(f"ratio rux/seven  : {best['rux'] / best['seven']:.2f}")


if __name__ == "__main__":
    main()
