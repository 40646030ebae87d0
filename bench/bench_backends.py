"""Write and read times of the bundle and HDF5 vault backends against h5py
with the same data and layout (chunked, extendible, same filters).

    python bench/bench_backends.py [photons] [doubles] [rounds] [directory]

Defaults: 10^8 uint16 photon-like values, 2*10^7 float64 values, 3 rounds,
the system's temporary directory. Each round runs every contender once, in
turn; the best time of each is kept. Ratios are ours / h5py (below 1 is
faster)."""
import os
import shutil
import sys
import tempfile

import h5py
import numpy as np

import _native_s_
from timing import best_times


def chunk_records(dtype):
    records = 1
    while records < 65536 // np.dtype(dtype).itemsize:
        records *= 2
    return records


def vault_write(path, backend, backend_options, arrays):
    vault = _native_s_.Vault()
    vault.open(path, create_if_missing=True, read_only=False, backend=backend,
               backend_options=backend_options)
    for name, data in arrays.items():
        vault.create_dataset(name, data.dtype, ())
        vault.append("/" + name, data)
    vault.close()


def vault_read(path, arrays):
    vault = _native_s_.Vault()
    vault.open(path)
    out = {name: vault.read("/" + name, 0, len(data)) for name, data in arrays.items()}
    vault.close()
    return out


def h5py_write(path, filters, arrays):
    with h5py.File(path, "w") as f:
        for name, data in arrays.items():
            ds = f.create_dataset(name, shape=(0,), maxshape=(None,), dtype=data.dtype,
                                  chunks=(chunk_records(data.dtype),), **filters)
            ds.resize((len(data),))
            ds[:] = data


def h5py_read(path, arrays):
    with h5py.File(path, "r") as f:
        return {name: f[name][()] for name in arrays}


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def main():
    photons = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**8
    doubles = int(float(sys.argv[2])) if len(sys.argv) > 2 else 2 * 10**7
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    directory = tempfile.mkdtemp(dir=sys.argv[4] if len(sys.argv) > 4 else None)
    rng = np.random.default_rng(0)
    arrays = {
        "photons": rng.integers(0, 4096, photons, dtype=np.uint16),
        "times": np.cumsum(rng.exponential(1.0, doubles)),
    }
    print(f"{photons} uint16 + {doubles} float64, best of {rounds} rounds, in {directory}")
    try:
        for label, options, filters in [("no filters", "", {}),
                                        ("shuffle+gzip=1", "shuffle,gzip=1",
                                         {"shuffle": True, "compression": "gzip",
                                          "compression_opts": 1})]:
            paths = {k: os.path.join(directory, k) for k in ("bundle", "ours.h5", "h5py.h5")}

            def write(path, run):
                def go():
                    remove(path)
                    run()
                return go

            contenders = {"h5py": write(paths["h5py.h5"], lambda: h5py_write(paths["h5py.h5"], filters, arrays)),
                          "hdf": write(paths["ours.h5"], lambda: vault_write(paths["ours.h5"], "hdf", options, arrays))}
            if not filters:
                contenders["bundle"] = write(paths["bundle"], lambda: vault_write(paths["bundle"], "bundle", "", arrays))
            written = best_times(contenders, rounds)
            read = best_times({"h5py": lambda: h5py_read(paths["h5py.h5"], arrays),
                               "hdf": lambda: vault_read(paths["ours.h5"], arrays),
                               **({"bundle": lambda: vault_read(paths["bundle"], arrays)}
                                  if not filters else {})}, rounds)
            for name, data in vault_read(paths["ours.h5"], arrays).items():
                assert np.array_equal(data, arrays[name])
            for what, times in (("write", written), ("read", read)):
                line = f"{label:15s} {what:5s} h5py {times['h5py']:.3f}s"
                for ours in ("hdf", "bundle"):
                    if ours in times:
                        line += f"  {ours} {times[ours]:.3f}s ratio {times[ours] / times['h5py']:.2f}"
                print(line)
    finally:
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
