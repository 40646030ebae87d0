"""Decoding speed of time-tagged photon (PTU) files, and their conversion to
seven vaults.

A generic T3 file of N records (photons with sorted sync counts, an overflow
record every ~1000 records, a marker every ~5000) is written once. Then, in
alternating rounds:

- decode: opening the file as a vault and reading every dataset whole
  (/photons/time, /photons/dt, /photons/channel, /markers/time,
  /markers/bits) one by one ("vault") or in one `read_many` call, which
  decodes the photon fields in one pass ("read_many"), against ptufile's `decode_records` of the same file, and
  against `numpy.fromfile` of the raw records plus numpy bit operations that
  make the same arrays, and beside the bare `numpy.fromfile` of the raw
  records (the time to bring the file into fresh memory once) and the time
  the kernel takes to hand out the output's bytes as fresh pages (it zeroes
  them): floors no decoder that returns new arrays goes below;
- decode into existing arrays: the same, with every output allocated once
  before the rounds, the vault's reads given `out=` and ptufile's
  `decode_records` its `out=`, so that neither pays for fresh pages;
- convert: `nimbrel convert` of the file into a seven vault, against writing
  the same datasets and attributes into a seven vault from memory.

Figures are medians over the rounds. The vault decodes on every core the
process may use; `--cpus 1` pins the whole run to one core for the one-thread
figures (ptufile and numpy run on one thread either way).

    PYTHONPATH=build/dev/python:python python bench/bench_ptu.py [--records N] [--rounds R] [--cpus K]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=100_000_000)
    parser.add_argument("--convert-records", type=int, default=None,
                        help="records of the file converted (default: --records)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpus", type=int, default=None, help="pin the process to this many cores")
    parser.add_argument("--dir", default=None, help="directory of the files (default: a temporary one)")
    return parser.parse_args()


ARGS = parse_args() if __name__ == "__main__" else argparse.Namespace(cpus=None)
if ARGS.cpus:
    # Before the module starts its thread pool, which sizes itself by the affinity.
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:ARGS.cpus])

import nimbrel  # noqa: E402
from nimbrel import cli  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import ptu_files  # noqa: E402
from timing import race  # noqa: E402

DATASETS = ("/photons/time", "/photons/dt", "/photons/channel", "/markers/time", "/markers/bits")


def write_file(path, records, chunk=10_000_000):
    rng = np.random.default_rng(1)
    with open(path, "wb") as f:
        f.write(ptu_files.header(ptu_files.standard_tags("GenericT3", records)))
        for start in range(0, records, chunk):
            n = min(chunk, records - start)
            words = ptu_files.hydraharp(0, rng.integers(0, 4, n, dtype=np.uint32),
                                        rng.integers(0, 4096, n, dtype=np.uint32),
                                        np.sort(rng.integers(0, 1024, n, dtype=np.uint32)))
            words[rng.integers(0, n, n // 1000)] = ptu_files.hydraharp(1, 63, 0, 1)
            words[rng.integers(0, n, n // 5000)] = ptu_files.hydraharp(1, 1, 0, 512)
            f.write(words.tobytes())
    return os.path.getsize(path)


def decode_vault(path):
    with nimbrel.Vault(path, backend="ptu") as vault:
        arrays = {name: vault[name][:] for name in DATASETS}
    return sum(a.size for a in arrays.values())


def decode_vault_at_once(path):
    with nimbrel.Vault(path, backend="ptu") as vault:
        arrays = vault.read_many(DATASETS, 0, len(vault[DATASETS[0]]))
    return sum(a.size for a in arrays)


def decode_vault_into(path, outputs):
    with nimbrel.Vault(path, backend="ptu") as vault:
        arrays = {name: vault[name].read(out=outputs[name]) for name in DATASETS}
    return sum(a.size for a in arrays.values())


def decode_vault_at_once_into(path, outputs):
    with nimbrel.Vault(path, backend="ptu") as vault:
        arrays = vault.read_many(DATASETS, 0, len(vault[DATASETS[0]]),
                                 [outputs[name] for name in DATASETS])
    return sum(a.size for a in arrays)


def vault_outputs(path):
    with nimbrel.Vault(path, backend="ptu") as vault:
        return {name: np.ones(vault[name].shape, vault[name].dtype) for name in DATASETS}


def decode_ptufile(path, out=None):
    import ptufile

    with ptufile.PtuFile(path) as f:
        return f.decode_records(out=out).size


def ptufile_output(path):
    import ptufile

    with ptufile.PtuFile(path) as f:
        return np.ones(f.number_records, ptufile.T3_RECORD_DTYPE)


def fresh_pages(nbytes):
    """Fresh memory of `nbytes`, one byte written per page."""
    pages = np.empty(nbytes, np.uint8)
    pages[::4096] = 1
    return pages.size


def read_raw(path, offset):
    return np.fromfile(path, dtype="<u4", offset=offset).size


def decode_numpy(path, offset):
    words = np.fromfile(path, dtype="<u4", offset=offset)
    special = (words >> 31).astype(bool)
    channel = ((words >> 25) & 63).astype(np.uint8)
    nsync = words & 1023
    overflow = special & (channel == 63)
    wraps = np.where(overflow, np.maximum(nsync, 1), 0).astype(np.uint64)
    time = np.cumsum(wraps << np.uint64(10)) + nsync
    photon = ~special
    marker = special & (channel >= 1) & (channel <= 15)
    arrays = (time[photon], ((words[photon] >> 10) & 0x7FFF).astype(np.uint16), channel[photon],
              time[marker], channel[marker])
    return sum(a.size for a in arrays)


def write_from_memory(target, arrays, attributes):
    with nimbrel.Vault(target, create_if_missing=True, read_only=False) as vault:
        for name, array in arrays.items():
            vault.create_dataset(name, array.dtype, ())
        for key, value in attributes.items():
            vault.set_attribute(key, value)
        for name, array in arrays.items():
            vault.append(name, array)


def medians(contenders, rounds):
    """Median wall and CPU seconds (all threads of the process) per name. On a
    shared machine the CPU seconds show the work done whatever the load."""
    wall = {name: [] for name in contenders}
    cpu = {name: [] for name in contenders}

    def timed_cpu(name, run):
        def call():
            start = time.process_time()
            run()
            cpu[name].append(time.process_time() - start)
        return call

    timed = {name: timed_cpu(name, run) for name, run in contenders.items()}
    for _ in range(rounds):
        best, _ = race(timed, 1)
        for name, seconds in best.items():
            wall[name].append(seconds)
    return ({name: statistics.median(v) for name, v in wall.items()},
            {name: statistics.median(v) for name, v in cpu.items()})


def report(title, figures, ours, records):
    """Each other contender's time as a multiple of each of `ours`."""
    wall, cpu = figures
    ours = (ours,) if isinstance(ours, str) else ours
    print(f"{title} (load {os.getloadavg()[0]:.2f}):")
    for name, seconds in wall.items():
        ratios = "" if name in ours else "  ratio " + ", ".join(
            f"{seconds / wall[own]:.2f}x wall {cpu[name] / cpu[own]:.2f}x cpu of {own}"
            for own in ours)
        print(f"  {name:<12} {seconds:7.3f} s wall {cpu[name]:7.3f} s cpu  "
              f"{records / seconds / 1e6:7.1f} M records/s{ratios}")


def main():
    try:
        import ptufile  # noqa: F401
        have_ptufile = True
    except ImportError:
        have_ptufile = False
        print("ptufile is not installed: its figure is skipped")
    cpus = len(os.sched_getaffinity(0))
    print(f"{ARGS.records} records, {ARGS.rounds} rounds, vault on {cpus} core(s), "
          f"ptufile and numpy on one thread, load {os.getloadavg()}")
    with tempfile.TemporaryDirectory(dir=ARGS.dir) as tmp:
        path = os.path.join(tmp, "bench.ptu")
        size = write_file(path, ARGS.records)
        offset = size - 4 * ARGS.records
        outputs = vault_outputs(path)
        output_bytes = sum(a.nbytes for a in outputs.values())
        contenders = {"vault": lambda: decode_vault(path),
                      "read_many": lambda: decode_vault_at_once(path),
                      "numpy": lambda: decode_numpy(path, offset),
                      "raw read": lambda: read_raw(path, offset),
                      "fresh pages": lambda: fresh_pages(output_bytes)}
        if have_ptufile:
            contenders["ptufile"] = lambda: decode_ptufile(path)
        with threadpool_limits(1):
            figures = medians(contenders, ARGS.rounds)
        report(f"decode every record to the datasets (fresh pages: the kernel handing out "
               f"{output_bytes / 1e6:.0f} MB)", figures, ("vault", "read_many"), ARGS.records)

        contenders = {"vault": lambda: decode_vault_into(path, outputs),
                      "read_many": lambda: decode_vault_at_once_into(path, outputs)}
        if have_ptufile:
            records_out = ptufile_output(path)
            contenders["ptufile"] = lambda: decode_ptufile(path, records_out)
        with threadpool_limits(1):
            figures = medians(contenders, ARGS.rounds)
        report("decode into existing arrays (out=)", figures, ("vault", "read_many"), ARGS.records)
        # The outputs' memory goes back before the conversions.
        outputs.clear()
        contenders.clear()
        records_out = None  # noqa: F841

        convert_records = ARGS.convert_records or ARGS.records
        if convert_records != ARGS.records:
            os.remove(path)
            write_file(path, convert_records)
        with nimbrel.Vault(path, backend="ptu") as vault:
            arrays = {name: vault[name][:] for name in DATASETS}
            attributes = vault.attributes()
        targets = iter(range(10**6))

        def convert():
            target = os.path.join(tmp, f"c{next(targets)}.seven")
            status = cli.main(["convert", path, target])
            os.remove(target)
            assert status == 0

        def from_memory():
            target = os.path.join(tmp, f"m{next(targets)}.seven")
            write_from_memory(target, arrays, attributes)
            os.remove(target)

        figures = medians({"convert": convert, "from memory": from_memory}, ARGS.rounds)
        report("PTU to seven (ratio: from memory / convert, goal >= 0.8)", figures, "convert",
               convert_records)


if __name__ == "__main__":
    main()
