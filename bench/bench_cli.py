"""CSV output of `nimbrel cat` against `h5dump` printing the same HDF5
dataset, each as a child process writing to /dev/null.

    python bench/bench_cli.py [values] [rounds]

Defaults: 5*10^6 uint16 values and 5*10^6 float64 values, 3 rounds. Each
round runs every contender once, in turn; the best wall time of each is
kept, and the CPU seconds of that run are shown beside it (on a loaded
machine the CPU time is the steadier figure). Ratios are ours / h5dump."""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import nimbrel
from timing import race


def child_run(command):
    """Runs `command` with stdout to /dev/null: (wall seconds, CPU seconds)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        subprocess.run(command, stdout=sink, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    values = int(float(sys.argv[1])) if len(sys.argv) > 1 else 5 * 10**6
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    h5dump = shutil.which("h5dump")
    print(f"load {os.getloadavg()}, {values} values, {rounds} rounds, one thread per process")
    if h5dump is None:
        print("h5dump not found (Debian package hdf5-tools): nothing to compare with")
        return
    rng = np.random.default_rng(0)
    data = {"uint16": rng.integers(0, 65536, values, dtype=np.uint16), "float64": rng.random(values)}
    with tempfile.TemporaryDirectory() as directory:
        for kind, array in data.items():
            path = os.path.join(directory, f"{kind}.h5")
            with nimbrel.Vault(path, "w") as vault:
                vault.create_dataset("x", array.dtype, ())
                vault.append("x", array)
            cpu = {}
            contenders = {
                "nimbrel cat": lambda: child_run([sys.executable, "-m", "nimbrel", "cat", path, "/x"]),
                "h5dump": lambda: child_run([h5dump, "-d", "/x", "-y", "-w", "0", path]),
            }
            best, _ = race({name: (lambda name=name, run=run: cpu.setdefault(name, []).append(run()))
                            for name, run in contenders.items()}, rounds)
            walls = {name: min(w for w, _ in runs) for name, runs in cpu.items()}
            cpus = {name: min(c for _, c in runs) for name, runs in cpu.items()}
            for name in contenders:
                print(f"{kind:8s} {name:12s} wall {walls[name]:6.2f} s  cpu {cpus[name]:6.2f} s")
            print(f"{kind:8s} ratio ours/h5dump: wall {walls['nimbrel cat'] / walls['h5dump']:.2f}  "
                  f"cpu {cpus['nimbrel cat'] / cpus['h5dump']:.2f}  (load {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
