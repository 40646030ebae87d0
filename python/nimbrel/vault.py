"""Pythonic access to vaults: a context-managed `Vault` and `Dataset` views."""
from __future__ import annotations

from typing import Iterator, Optional, Tuple, Union

import numpy as np

import _native_s_

# Backend names in the order the automatic choice tries them.
BACKENDS = ("seven", "bundle", "qadata", "rux", "hdf", "ptu")

# Bytes read per chunk when a caller does not choose a chunk size.
DEFAULT_CHUNK_BYTES = 64 << 20


class Vault(_native_s_.Vault):
    """A vault that may be opened on construction and used with `with`.

    >>> with Vault("run.seven", create_if_missing=True, read_only=False) as v:
    ...     v.create_dataset("x", np.dtype(np.uint16), ())
    ...     v.append("/x", np.arange(10, dtype=np.uint16))

    Indexing by dataset name gives a `Dataset` view: `v["/x"][2:5]`.
    """

    def __init__(self, filename: Optional[str] = None, **options) -> None:
        super().__init__()
        self._backend: Optional[str] = None
        if filename is not None:
            self.open(filename, **options)

    def open(self, filename: str, **options) -> None:  # noqa: D401 (native docstring)
        self._backend = options.get("backend") or None
        super().open(filename, **options)

    def __enter__(self) -> "Vault":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    @property
    def backend(self) -> Optional[str]:
        """The backend name given to `open`, or None when it was chosen automatically."""
        return self._backend

    def __getitem__(self, name: str) -> "Dataset":
        description = self.datasets(name)
        return Dataset(self, description["name"])

    def __contains__(self, name: str) -> bool:
        try:
            self.datasets(name)
        except RuntimeError:
            return False
        return True

    def __iter__(self) -> Iterator[str]:
        return iter(self.datasets())

    def keys(self):
        return self.datasets().keys()


def open_vault(filename: str, **options) -> Tuple[Vault, str]:
    """Opens an existing vault for reading and tells which backend serves it.

    The backend is the one the automatic choice picks (or the one named in
    `options`). Raises RuntimeError with the system's message when the vault
    cannot be opened.
    """
    options = {**options, "read_only": True, "create_if_missing": False}
    vault = Vault(filename, **options)
    if options.get("backend"):
        return vault, options["backend"]
    for backend in BACKENDS:
        probe = Vault()
        try:
            probe.open(filename, **{**options, "backend": backend})
        except RuntimeError:
            continue
        probe.close()
        return vault, backend
    return vault, "unknown"


Index = Union[int, slice, type(Ellipsis), tuple]


class Dataset:
    """A view of one dataset of an open vault; reads on demand."""

    def __init__(self, vault: Vault, name: str) -> None:
        self.vault = vault
        self.name = name

    def _description(self) -> dict:
        return self.vault.datasets(self.name)

    @property
    def shape(self) -> Tuple[int, ...]:
        return tuple(self._description()["shape"])

    @property
    def dtype(self) -> np.dtype:
        return self._description()["dtype"]

    @property
    def record_shape(self) -> Tuple[int, ...]:
        return self.shape[1:]

    @property
    def record_bytes(self) -> int:
        return int(np.prod(self.record_shape, dtype=np.int64)) * self.dtype.itemsize

    def __len__(self) -> int:
        return self.shape[0]

    def __repr__(self) -> str:
        return f"Dataset({self.name!r}, shape={self.shape}, dtype={self.dtype})"

    def read(self, offset: int = 0, count: Optional[int] = None) -> np.ndarray:
        """Records offset to offset + count - 1 (fewer at the end of the dataset)."""
        if offset < 0:
            raise ValueError("offset must not be negative")
        if count is None:
            count = max(len(self) - offset, 0)
        if count < 0:
            raise ValueError("count must not be negative")
        return self.vault.read(self.name, offset, count)

    def __getitem__(self, index: Index) -> np.ndarray:
        rest: tuple = ()
        if isinstance(index, tuple):
            index, rest = (index[0], index[1:]) if index else (slice(None), ())
        if index is Ellipsis:
            index, rest = slice(None), (Ellipsis,) + rest
        length = len(self)
        if isinstance(index, (int, np.integer)):
            position = int(index)
            if position < 0:
                position += length
            if not 0 <= position < length:
                raise IndexError(f"index {int(index)} is out of range for {length} records")
            records = self.read(position, 1)[0]
            return records[rest] if rest else records
        if not isinstance(index, slice):
            raise TypeError("datasets are indexed by an int, a slice or a tuple of them")
        start, stop, step = index.indices(length)
        if step > 0:
            records = self.read(start, max(stop - start, 0))[::step]
        else:
            low = stop + 1
            records = self.read(low, max(start - low + 1, 0))[::-1][::-step]
        # The remaining indices address the axes inside a record.
        return records[(slice(None),) + rest] if rest else records

    def iter_chunks(self, records: Optional[int] = None) -> Iterator[np.ndarray]:
        """Yields the dataset in consecutive chunks of `records` records
        (by default about 64 MiB each), so memory stays bounded."""
        if records is None:
            records = max(DEFAULT_CHUNK_BYTES // max(self.record_bytes, 1), 1)
        if records <= 0:
            raise ValueError("records must be positive")
        offset, length = 0, len(self)
        while offset < length:
            chunk = self.read(offset, records)
            if len(chunk) == 0:
                break
            yield chunk
            offset += len(chunk)

    def __iter__(self) -> Iterator[np.ndarray]:
        for chunk in self.iter_chunks():
            yield from chunk

    def __array__(self, dtype=None, copy=None) -> np.ndarray:
        data = self.read()
        return data.astype(dtype) if dtype is not None else data
