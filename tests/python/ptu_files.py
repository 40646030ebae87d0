"""Builders of time-tagged photon (PTU) files for the tests, the fuzz seeds
and the benchmark, from the public description of the format: the magic
"PQTTTR", a version, 48-byte tags up to "Header_End", then 32-bit records
whose bit fields depend on the record type."""
from __future__ import annotations

import struct
from datetime import datetime
from typing import Iterable, Sequence

import numpy as np

RECORD_TYPES = {
    "PicoHarpT3": 0x00010303, "PicoHarpT2": 0x00010203,
    "HydraHarpT3": 0x00010304, "HydraHarpT2": 0x00010204,
    "HydraHarp2T3": 0x01010304, "HydraHarp2T2": 0x01010204,
    "TimeHarp260NT3": 0x00010305, "TimeHarp260NT2": 0x00010205,
    "TimeHarp260PT3": 0x00010306, "TimeHarp260PT2": 0x00010206,
    "GenericT3": 0x00010307, "GenericT2": 0x00010207,
}

EMPTY, BOOL, INT, BITSET, COLOR, FLOAT, DATE = (
    0xFFFF0008, 0x00000008, 0x10000008, 0x11000008, 0x12000008, 0x20000008, 0x21000008)
FLOAT_ARRAY, ANSI, WIDE, BLOB = 0x2001FFFF, 0x4001FFFF, 0x4002FFFF, 0xFFFFFFFF


class Typed:
    """A tag value of an explicit type: `payload` is the 8-byte value field,
    or the bytes that follow the tag when `trailing` is set."""

    def __init__(self, typecode: int, payload: bytes, trailing: bool = False):
        self.typecode, self.payload, self.trailing = typecode, payload, trailing


def tag(name: str, value, index: int = -1) -> bytes:
    """One tag; the type follows the Python type of `value`."""
    if isinstance(value, Typed):
        typecode, payload, trailing = value.typecode, value.payload, value.trailing
    elif value is None:
        typecode, payload, trailing = EMPTY, bytes(8), False
    elif isinstance(value, bool):
        typecode, payload, trailing = BOOL, struct.pack("<q", value), False
    elif isinstance(value, int):
        typecode, payload, trailing = INT, struct.pack("<q", value), False
    elif isinstance(value, float):
        typecode, payload, trailing = FLOAT, struct.pack("<d", value), False
    elif isinstance(value, datetime):
        days = (value - datetime(1899, 12, 30)).total_seconds() / 86400
        typecode, payload, trailing = DATE, struct.pack("<d", days), False
    elif isinstance(value, str):
        try:
            typecode, payload = ANSI, value.encode("cp1252") + b"\0"
        except UnicodeEncodeError:
            typecode, payload = WIDE, value.encode("utf-16-le") + b"\0\0"
        payload += bytes(-len(payload) % 8)
        trailing = True
    else:
        raise TypeError(f"no tag type for {value!r}")
    head = struct.pack("<32siI", name.encode(), index, typecode)
    if trailing:
        return head + struct.pack("<q", len(payload)) + payload
    return head + payload


def header(tags: Iterable[tuple], version: bytes = b"1.0.00\0\0", end: bool = True) -> bytes:
    """Magic, version and the tags given as (name, value[, index]) tuples."""
    out = b"PQTTTR\0\0" + version + b"".join(tag(*t) for t in tags)
    return out + (tag("Header_End", None) if end else b"")


def standard_tags(record_type: str, records: int, image: dict | None = None) -> list:
    """The tags a reader needs: mode, record type and count, resolutions,
    and for an image its scan geometry (`image` overrides the defaults)."""
    t3 = record_type.endswith("T3")
    tags = [
        ("Measurement_Mode", 3 if t3 else 2),
        ("Measurement_SubMode", 3 if image is not None else 0),
        ("TTResultFormat_TTTRRecType", RECORD_TYPES[record_type]),
        ("TTResultFormat_BitsPerRecord", 32),
        ("TTResult_NumberOfRecords", records),
        ("MeasDesc_GlobalResolution", 1e-8 if t3 else 1e-12),
        ("MeasDesc_Resolution", 1.6e-11),
        ("TTResult_SyncRate", 100_000_000),
    ]
    if image is not None:
        geometry = {"ImgHdr_Dimensions": 3, "ImgHdr_PixX": 4, "ImgHdr_PixY": 2,
                    "ImgHdr_LineStart": 1, "ImgHdr_LineStop": 2, "ImgHdr_Frame": 3,
                    "ImgHdr_BiDirect": False}
        geometry.update(image)
        tags += [(k, v) for k, v in geometry.items() if v is not None]
    return tags


def write_ptu(path, record_type: str, records, tags: Sequence[tuple] | None = None,
              image: dict | None = None, count: int | None = None) -> str:
    """A file of `records` (32-bit words) after the standard tags, then `tags`."""
    words = np.asarray(records, dtype=np.uint32)
    all_tags = standard_tags(record_type, len(words) if count is None else count, image)
    with open(path, "wb") as f:
        f.write(header(all_tags + list(tags or [])))
        f.write(words.astype("<u4").tobytes())
    return str(path)


# Record encoders, one per bit layout; each accepts scalars or arrays.
def picoharp_t3(code, dtime, nsync):
    return (np.uint32(code) << 28) | (np.uint32(dtime) << 16) | np.uint32(nsync)


def picoharp_t2(code, time):
    return (np.uint32(code) << 28) | np.uint32(time)


def hydraharp(special, channel, dtime, nsync):
    """HydraHarp, TimeHarp 260 and generic records; T2 records pass the time
    as `nsync` and 0 as `dtime`."""
    return ((np.uint32(special) << 31) | (np.uint32(channel) << 25) | (np.uint32(dtime) << 10)
            | np.uint32(nsync))


def t3_stream(events: Iterable[tuple]) -> np.ndarray:
    """Generic T3 records of (time, kind, value) events in time order: kind
    "photon" (value: dt), or "marker" (value: marker bits). Overflow records
    with counts are put in wherever the time passes a multiple of 1024."""
    words, wraps = [], 0
    for time, kind, value in events:
        while time // 1024 > wraps:
            count = min(time // 1024 - wraps, 1023)
            words.append(hydraharp(1, 63, 0, count))
            wraps += count
        if kind == "photon":
            words.append(hydraharp(0, 0, value, time % 1024))
        else:
            words.append(hydraharp(1, value, 0, time % 1024))
    return np.array(words, dtype=np.uint32)
