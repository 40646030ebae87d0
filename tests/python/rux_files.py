"""Builders of legacy photon files for the tests and the benchmark.

Version-2 files are written with SQLite and the system's snappy library,
version-1 files with SQLite and the system's LZO library (both through
ctypes), in the layouts the reader expects.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import sqlite3
import struct
from typing import Dict, Iterable, List, Tuple

import numpy as np

PAGE_V1 = 65536
PAGE_V2 = 262144
SHUFFLE_BLOCK = 16384


def _load(name: str, fallback: str) -> ctypes.CDLL:
    return ctypes.CDLL(ctypes.util.find_library(name) or fallback)


_snappy = _load("snappy", "libsnappy.so.1")
_snappy.snappy_max_compressed_length.restype = ctypes.c_size_t
_snappy.snappy_max_compressed_length.argtypes = [ctypes.c_size_t]
_snappy.snappy_compress.restype = ctypes.c_int
_snappy.snappy_compress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                    ctypes.POINTER(ctypes.c_size_t)]

_lzo = _load("lzo2", "liblzo2.so.2")
_lzo.lzo1x_1_compress.restype = ctypes.c_int
_lzo.lzo1x_1_compress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                  ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p]
_lzo_work = ctypes.create_string_buffer(1 << 20)


def snappy_compress(data: bytes) -> bytes:
    out = ctypes.create_string_buffer(_snappy.snappy_max_compressed_length(len(data)))
    length = ctypes.c_size_t(len(out))
    assert _snappy.snappy_compress(data, len(data), out, ctypes.byref(length)) == 0
    return out.raw[:length.value]


def lzo_compress(data: bytes) -> bytes:
    out = ctypes.create_string_buffer(len(data) + len(data) // 16 + 64 + 3)
    length = ctypes.c_size_t(len(out))
    assert _lzo.lzo1x_1_compress(data, len(data), out, ctypes.byref(length), _lzo_work) == 0
    return out.raw[:length.value]


def shuffle_v2(data: bytes) -> bytes:
    """Whole 16384-byte blocks as 8 planes of 2048 bytes; the tail unchanged."""
    whole = len(data) - len(data) % SHUFFLE_BLOCK
    blocks = np.frombuffer(data, np.uint8, whole).reshape(-1, 2048, 8)
    return blocks.transpose(0, 2, 1).tobytes() + data[whole:]


def _to_planes(data: bytes, planes: int) -> bytes:
    m = len(data) // planes
    body = np.frombuffer(data, np.uint8, m * planes).reshape(m, planes)
    return body.T.tobytes() + data[m * planes:]


def tlzo(data: bytes, chunk: int = 49152, planes: int = 4) -> bytes:
    """A TLZO container: chunks of 49152 and 16384 bytes are stored with 16 planes."""
    chunks = [data[at:at + chunk] for at in range(0, len(data), chunk)]
    out = bytearray(b"TLZO" + struct.pack("<HH", len(chunks), planes))
    for piece in chunks:
        packed = lzo_compress(_to_planes(piece, 16 if len(piece) in (49152, 16384) else planes))
        out += struct.pack("<HH", len(piece), len(packed)) + packed
    return bytes(out)


def _pages(data: bytes, size: int) -> Iterable[Tuple[int, bytes]]:
    return enumerate(data[at:at + size] for at in range(0, len(data), size))


def write_v2(path: str, streams: Dict[str, bytes], metadata: Dict[str, bytes]) -> None:
    def encode(value: bytes) -> bytes:
        return snappy_compress(shuffle_v2(value))

    rows = []
    for entry, (key, value) in enumerate(metadata.items(), 1):
        rows += [(1 << 42 | entry, encode(key.encode())), (2 << 42 | entry, encode(value))]
    for stream, (name, data) in enumerate(streams.items(), 1):
        rows.append((3 << 42 | stream, encode(name.encode())))
        rows += [((100 + stream) << 42 | n, encode(page)) for n, page in _pages(data, PAGE_V2)]
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE rux_backend(key INTEGER PRIMARY KEY,value BLOB)")
        db.executemany("INSERT INTO rux_backend VALUES(?, ?)", rows)
    db.close()


def write_v1(path: str, streams: Dict[str, bytes], metadata: Dict[str, bytes]) -> None:
    """Names are stored as UTF-16, as the older software did."""
    write_v1_containers(
        path, {name: [tlzo(page) for _, page in _pages(data, PAGE_V1)] for name, data in streams.items()},
        {key: tlzo(value, 16384) for key, value in metadata.items()})


def write_v1_containers(path: str, streams: Dict[str, List[bytes]], metadata: Dict[str, bytes]) -> None:
    """A version-1 file of TLZO containers given as they are stored."""
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE rux_kv(key BLOB, value BLOB)")
        db.execute("CREATE TABLE rux_lists(id INTEGER PRIMARY KEY, name BLOB)")
        db.execute("CREATE TABLE rux_lists_data(id INTEGER PRIMARY KEY, list_id INTEGER, data BLOB)")
        db.executemany("INSERT INTO rux_kv VALUES(?, ?)",
                       [(key.encode("utf-16-le"), value) for key, value in metadata.items()])
        for stream, (name, pages) in enumerate(streams.items(), 1):
            db.execute("INSERT INTO rux_lists VALUES(?, ?)", (stream, name.encode("utf-16-le")))
            db.executemany("INSERT INTO rux_lists_data(list_id, data) VALUES(?, ?)",
                           [(stream, page) for page in pages])
    db.close()
