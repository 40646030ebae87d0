"""The `nimbrel` command: inspect, convert, print and verify vaults.

    nimbrel info PATH
    nimbrel convert SRC DST [--backend seven|bundle|hdf] [--backend-options TEXT]
    nimbrel cat PATH DATASET [--offset N] [--count N] [--format csv|npy]
    nimbrel verify PATH

Mistakes (a missing file, an unknown dataset, a damaged file) print one line
on stderr and exit with status 1; a usage error exits with status 2.
"""
from __future__ import annotations

import argparse
import sys
from typing import List, Optional, TextIO

import numpy as np

from .vault import DEFAULT_CHUNK_BYTES, Vault, open_vault

WRITABLE_BACKENDS = ("seven", "bundle", "hdf")


class UserError(Exception):
    """A mistake worth one line on stderr, not a traceback."""


def _records_per_chunk(description: dict, chunk_bytes: int = DEFAULT_CHUNK_BYTES) -> int:
    shape = description["shape"]
    record_bytes = int(np.prod(shape[1:], dtype=np.int64)) * description["dtype"].itemsize
    return max(chunk_bytes // max(record_bytes, 1), 1)


def _format_shape(shape: List[int]) -> str:
    return "(" + ", ".join(str(n) for n in shape) + ("," if len(shape) == 1 else "") + ")"


def _ptu_summary(attributes: dict) -> List[str]:
    """The measurement of a time-tagged photon file at a glance."""
    def seconds(key: str) -> str:
        return repr(float(attributes[key]))

    lines = [f"mode:     {attributes['Mode']} ({attributes['RecordType']} records)",
             f"hardware: {attributes['Hardware']}"]
    if "TimeResolution" in attributes:
        time = f"time:     {seconds('TimeResolution')} s per unit"
        if "DtResolution" in attributes:
            time += f", micro time {seconds('DtResolution')} s per bin"
        lines.append(time)
    if "SyncRate" in attributes:
        lines.append(f"sync:     {attributes['SyncRate']} Hz")
    lines.append(f"records:  {attributes['Records']}")
    if "Image" in attributes:
        lines.append(f"image:    {attributes['Image']}")
    return lines


def command_info(args, out: TextIO) -> int:
    vault, backend = open_vault(args.path)
    with vault:
        datasets = vault.datasets()
        attributes = vault.attributes()
    print(f"path:     {args.path}", file=out)
    print(f"backend:  {backend}", file=out)
    if backend == "ptu":
        for line in _ptu_summary(attributes):
            print(line, file=out)
    print(f"datasets: {len(datasets)}", file=out)
    for name, description in datasets.items():
        print(f"  {name}  shape={_format_shape(description['shape'])}  "
              f"dtype={description['dtype']}", file=out)
    print(f"attributes: {len(attributes)}", file=out)
    for key, value in attributes.items():
        shown = value if len(value) <= 200 else value[:200] + "..."
        print(f"  {key} = {shown!r}", file=out)
    return 0


class _Progress:
    """A one-line progress bar on stderr, shown only on a terminal."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total, self.done, self.enabled = max(total, 1), 0, enabled

    def advance(self, amount: int, label: str) -> None:
        self.done += amount
        if self.enabled:
            fraction = min(self.done / self.total, 1.0)
            bar = "#" * int(fraction * 30)
            sys.stderr.write(f"\r[{bar:<30}] {fraction:6.1%} {label[:40]:<40}")
            sys.stderr.flush()

    def finish(self) -> None:
        if self.enabled:
            sys.stderr.write("\n")


def command_convert(args, out: TextIO) -> int:
    source, _ = open_vault(args.src)
    with source:
        datasets = source.datasets()
        attributes = source.attributes()
        total = sum(int(np.prod(d["shape"], dtype=np.int64)) * d["dtype"].itemsize
                    for d in datasets.values())
        with Vault(args.dst, create_if_missing=True, read_only=False, fail_if_exists=True,
                   backend=args.backend, backend_options=args.backend_options) as target:
            for name, description in datasets.items():
                target.create_dataset(name, description["dtype"], tuple(description["shape"][1:]))
            for key, value in attributes.items():
                target.set_attribute(key, value)
            progress = _Progress(total, sys.stderr.isatty())
            for name, description in datasets.items():
                count, step = description["shape"][0], _records_per_chunk(description)
                for offset in range(0, count, step):
                    chunk = source.read(name, offset, step)
                    target.append(name, chunk)
                    progress.advance(chunk.nbytes, name)
            progress.finish()
    print(f"converted {len(datasets)} datasets and {len(attributes)} attributes "
          f"to {args.dst}", file=out)
    return 0


def command_cat(args, out: TextIO) -> int:
    if args.offset < 0 or (args.count is not None and args.count < 0):
        raise UserError("--offset and --count must not be negative")
    vault, _ = open_vault(args.path)
    with vault:
        description = vault.datasets(args.dataset)
        available = max(description["shape"][0] - args.offset, 0)
        count = available if args.count is None else min(args.count, available)
        if args.format == "npy":
            data = vault.read(args.dataset, args.offset, count)
            np.save(sys.stdout.buffer, data)
            sys.stdout.buffer.flush()
            return 0
        step = _records_per_chunk(description, 8 << 20)
        for offset in range(args.offset, args.offset + count, step):
            chunk = vault.read(args.dataset, offset, min(step, args.offset + count - offset))
            rows = chunk.reshape(len(chunk), -1)
            np.savetxt(out, rows, delimiter=",",
                       fmt="%.17g" if chunk.dtype.kind == "f" else "%d")
    return 0


def command_verify(args, out: TextIO) -> int:
    """Reads every record of every dataset. A chunk that fails is read again
    in small pieces, so every damaged range is reported, not just the first."""
    vault, backend = open_vault(args.path, backend_options=args.backend_options)
    damaged = 0
    with vault:
        datasets = vault.datasets()
        for name, description in datasets.items():
            count = description["shape"][0]
            step = _records_per_chunk(description, 16 << 20)
            fine_step = _records_per_chunk(description, 16384)
            bad_ranges = []
            for offset in range(0, count, step):
                try:
                    vault.read(name, offset, step)
                    continue
                except RuntimeError:
                    pass
                end = min(offset + step, count)
                for fine in range(offset, end, fine_step):
                    try:
                        vault.read(name, fine, min(fine_step, end - fine))
                    except RuntimeError as error:
                        last = min(fine + fine_step, end) - 1
                        if bad_ranges and bad_ranges[-1][1] == fine - 1:
                            bad_ranges[-1] = (bad_ranges[-1][0], last, str(error))
                        else:
                            bad_ranges.append((fine, last, str(error)))
            if bad_ranges:
                damaged += 1
                for first, last, message in bad_ranges:
                    reason = " ".join(line.strip() for line in message.splitlines())
                    print(f"DAMAGED {name}: records {first}..{last}: {reason}", file=out)
            else:
                print(f"ok      {name}: {count} records", file=out)
    print(f"{len(datasets)} datasets checked ({backend}), {damaged} damaged", file=out)
    return 1 if damaged else 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="nimbrel", description="Inspect, convert, print and verify photon vaults.")
    commands = parser.add_subparsers(dest="command", required=True)

    info = commands.add_parser("info", help="backend, datasets and attributes of a vault")
    info.add_argument("path")
    info.set_defaults(run=command_info)

    convert = commands.add_parser("convert", help="copy any readable vault into a new one")
    convert.add_argument("src")
    convert.add_argument("dst")
    convert.add_argument("--backend", choices=WRITABLE_BACKENDS, default="seven")
    convert.add_argument("--backend-options", default="")
    convert.set_defaults(run=command_convert)

    cat = commands.add_parser("cat", help="print the records of a dataset")
    cat.add_argument("path")
    cat.add_argument("dataset")
    cat.add_argument("--offset", type=int, default=0)
    cat.add_argument("--count", type=int, default=None)
    cat.add_argument("--format", choices=("csv", "npy"), default="csv")
    cat.set_defaults(run=command_cat)

    verify = commands.add_parser("verify", help="read every page and report damaged ones")
    verify.add_argument("path")
    verify.add_argument("--backend-options", default="",
                        help='reader options, e.g. "recover,full" for a seven file whose writer stopped')
    verify.set_defaults(run=command_verify)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args, sys.stdout)
    except (UserError, RuntimeError, ValueError, IndexError, OSError, TypeError) as error:
        message = str(error).splitlines()[0] if str(error) else type(error).__name__
        print(f"nimbrel {args.command}: error: {message}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"nimbrel {args.command}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
