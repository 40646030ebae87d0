"""Write and read speed of seven vaults against h5py and numpy's own files.

Photon-like data: sorted uint16 time stamps with small steps (wrapping at
65536) and 12-bit uint16 positions; and float64 noise. Each contender writes
and reads the same arrays, alternately, for several rounds; the best time of
each is compared.

    PYTHONPATH=build/dev/python python bench/bench_vault.py [--photons N] [--doubles M] [--rounds R]
"""
import argparse
import os
import tempfile
import time

import h5py
import numpy as np

import _native_s_


def seven_write(path, arrays):
    vault = _native_s_.Vault()
    vault.open(path, create_if_missing=True, read_only=False)
    for name, array in arrays.items():
        vault.create_dataset(name, array.dtype, array.shape[1:])
    for name, array in arrays.items():
        vault.append("/" + name, array)
    vault.close()


def seven_read(path, names):
    vault = _native_s_.Vault()
    vault.open(path)
    out = {name: vault.read("/" + name, 0, vault.datasets("/" + name)["shape"][0])
           for name in names}
    vault.close()
    return out


def h5_writer(compression):
    def write(path, arrays):
        with h5py.File(path, "w") as f:
            for name, array in arrays.items():
                f.create_dataset(name, data=array, chunks=(1 << 18,), maxshape=(None,),
                                 compression=compression, compression_opts=1 if compression else None)
    return write


def h5_read(path, names):
    with h5py.File(path, "r") as f:
        return {name: f[name][...] for name in names}


def npy_write(path, arrays):
    os.makedirs(path, exist_ok=True)
    for name, array in arrays.items():
        np.save(os.path.join(path, name + ".npy"), array)


def npy_read(path, names):
    return {name: np.load(os.path.join(path, name + ".npy")) for name in names}


def raw_write(path, arrays):
    os.makedirs(path, exist_ok=True)
    for name, array in arrays.items():
        array.tofile(os.path.join(path, name + ".raw"))


def raw_reader(dtypes):
    def read(path, names):
        return {name: np.fromfile(os.path.join(path, name + ".raw"), dtype=dtypes[name])
                for name in names}
    return read


def size_of(path):
    if os.path.isdir(path):
        return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
    return os.path.getsize(path)


def remove(path):
    if os.path.isdir(path):
        for f in os.listdir(path):
            os.remove(os.path.join(path, f))
        os.rmdir(path)
    elif os.path.exists(path):
        os.remove(path)


def bench(title, arrays, rounds, workdir):
    dtypes = {name: a.dtype for name, a in arrays.items()}
    contenders = {
        "seven": (seven_write, seven_read),
        "h5py": (h5_writer(None), h5_read),
        "h5py gzip=1": (h5_writer("gzip"), h5_read),
        "numpy save/load": (npy_write, npy_read),
        "tofile/fromfile": (raw_write, raw_reader(dtypes)),
    }
    # Best wall-clock write and read times, file size, best CPU times (all threads).
    best = {name: [float("inf"), float("inf"), 0, float("inf"), float("inf")]
            for name in contenders}
    for _ in range(rounds):
        for name, (write, read) in contenders.items():
            path = os.path.join(workdir, name.replace(" ", "_").replace("/", "_"))
            remove(path)
            start, cpu_start = time.perf_counter(), time.process_time()
            write(path, arrays)
            written, cpu_written = time.perf_counter(), time.process_time()
            out = read(path, list(arrays))
            done, cpu_done = time.perf_counter(), time.process_time()
            for key, array in arrays.items():
                assert np.array_equal(out[key], array), (name, key)
            del out
            best[name][0] = min(best[name][0], written - start)
            best[name][1] = min(best[name][1], done - written)
            best[name][2] = size_of(path)
            best[name][3] = min(best[name][3], cpu_written - cpu_start)
            best[name][4] = min(best[name][4], cpu_done - cpu_written)
            remove(path)
    total = sum(a.nbytes for a in arrays.values())
    print(f"\n{title}: {total / 1e6:.0f} MB raw, best of {rounds} rounds")
    print(f"{'':18}{'write s':>9}{'read s':>9}{'size MB':>9}"
          f"{'write x':>9}{'read x':>9}{'size x':>8}{'cpu w s':>9}{'cpu r s':>9}"
          "   (x: their time or size / seven's)")
    ours = best["seven"]
    for name, (w, r, s, cw, cr) in best.items():
        print(f"{name:18}{w:9.3f}{r:9.3f}{s / 1e6:9.1f}{w / ours[0]:9.2f}{r / ours[1]:9.2f}"
              f"{s / ours[2]:8.2f}{cw:9.3f}{cr:9.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--photons", type=int, default=10**8, help="uint16 values in all")
    parser.add_argument("--doubles", type=int, default=2 * 10**7)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None, help="where to write (default: a temporary directory)")
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    half = args.photons // 2
    photons = {
        "t": np.cumsum(rng.integers(0, 8, half, dtype=np.uint16), dtype=np.uint16),
        "x": rng.integers(0, 4096, args.photons - half, dtype=np.uint16),
    }
    doubles = {"d": rng.standard_normal(args.doubles)}
    with tempfile.TemporaryDirectory(dir=args.dir) as workdir:
        bench("photon-like uint16", photons, args.rounds, workdir)
        del photons
        if args.doubles > 0:
            bench("float64", doubles, args.rounds, workdir)


if __name__ == "__main__":
    main()
