"""Legacy photon files read through the Python Vault."""
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _native_s_
import rux_files

N = 150000  # /photons/x spans two version-2 pages and three version-1 pages


def _metadata():
    guid = bytes(range(16))
    return {
        "/rux/created": struct.pack("<q", 638397614456780000),
        "/rux/guid": guid,
        "/photons/Comment": "café {0}".encode(),
        "/photons/DetectorGuid": guid,
        "/photons/PositionBits": struct.pack("<i", 12),
        "/photons/TacChannel": struct.pack("<d", 0.1),
        "/photons/TimerFrequency": struct.pack("<q", 80000000),
        "/lab/operator": b"ana",
    }


EXPECTED_ATTRIBUTES = {
    "Created": "2024-01-02 03:04:05.678",
    "FileGuid": "{03020100-0504-0706-0809-0A0B0C0D0E0F}",
    "Comment": "café {0}",
    "/photons/DetectorGuid": "{03020100-0504-0706-0809-0A0B0C0D0E0F}",
    "/photons/PositionBits": "12",
    "/photons/TacChannel": "0.1",
    "/photons/TimerFrequency": "80000000",
    "/lab/operator": "ana",
}


def _streams():
    rng = np.random.default_rng(5)
    return {
        "x": rng.integers(0, 4096, N, dtype=np.uint16),
        "dt": (rng.integers(0, 1 << 20, N, dtype=np.uint32) | 0x10000),  # stored 32-bit, narrowed
        "q": rng.integers(0, 65535, 2 * N, dtype=np.uint16),
        "voltage": np.linspace(0.0, 1.0, 10),
    }


def _write(writer, path, streams):
    writer(str(path), {
        "/photons/x.int16": streams["x"].tobytes(),
        "/photons/dt.int32": streams["dt"].tobytes(),
        "/photons/q.int16": streams["q"].tobytes(),
        "/status/voltage.double": streams["voltage"].tobytes(),
    }, _metadata())


@pytest.fixture(params=["v1", "v2"])
def photon_file(request, tmp_path):
    streams = _streams()
    path = tmp_path / f"run_{request.param}.rux"
    _write(rux_files.write_v1 if request.param == "v1" else rux_files.write_v2, path, streams)
    return path, streams


@pytest.mark.parametrize("backend", ["", "rux"])
def test_datasets_and_reads(photon_file, backend):
    path, streams = photon_file
    vault = _native_s_.Vault()
    vault.open(str(path), backend=backend)
    datasets = vault.datasets()
    assert list(datasets) == ["/photons/dt", "/photons/q", "/photons/x", "/status/voltage"]
    assert datasets["/photons/x"] == {"name": "/photons/x", "shape": [N], "dtype": np.dtype(np.uint16)}
    assert datasets["/photons/q"]["shape"] == [N, 2]  # two values per photon
    assert datasets["/status/voltage"]["dtype"] == np.dtype(np.float64)

    np.testing.assert_array_equal(vault.read("/photons/x", 0, N), streams["x"])
    # Across page boundaries of both layouts, and clipped at the end.
    np.testing.assert_array_equal(vault.read("/photons/x", 131000, 300), streams["x"][131000:131300])
    np.testing.assert_array_equal(vault.read("/photons/x", N - 5, 100), streams["x"][-5:])
    np.testing.assert_array_equal(vault.read("/photons/dt", 60000, 70000),
                                  (streams["dt"][60000:130000] & 0xFFFF).astype(np.uint16))
    q = vault.read("/photons/q", 10, 20)
    assert q.shape == (20, 2)
    np.testing.assert_array_equal(q, streams["q"].reshape(N, 2)[10:30])
    np.testing.assert_array_equal(vault.read("/status/voltage", 0, 10), streams["voltage"])


def test_attributes(photon_file):
    path, _ = photon_file
    vault = _native_s_.Vault()
    vault.open(str(path))
    assert vault.attributes() == EXPECTED_ATTRIBUTES
    with pytest.raises(RuntimeError, match="^Cannot get attribute Nothing$"):
        vault.attributes("Nothing")


def test_read_only(photon_file):
    path, _ = photon_file
    vault = _native_s_.Vault()
    vault.open(str(path), backend="rux")
    with pytest.raises(RuntimeError, match="Abstract Vault::set_attribute"):
        vault.set_attribute("k", "v")
    with pytest.raises(RuntimeError, match="Abstract Vault::Append"):
        vault.append("/photons/x", np.zeros(3, np.uint16))


def test_damaged_files(tmp_path):
    streams = _streams()
    path = tmp_path / "damaged.rux"
    _write(rux_files.write_v2, path, streams)
    vault = _native_s_.Vault()
    vault.open(str(path))
    # Garble the second page of /photons/x (stream 1) after the open.
    import sqlite3
    with sqlite3.connect(str(path)) as db:
        db.execute("UPDATE rux_backend SET value = ? WHERE key = ?", (b"\x80\x80\x10garbage", 101 << 42 | 1))
    db.close()
    with pytest.raises(RuntimeError, match="^Incomplete read$"):
        vault.read("/photons/x", 0, N)

    unknown = tmp_path / "unknown.rux"
    rux_files.write_v2(str(unknown), {"/photons/z.int16": b"\0\0"}, {})
    with pytest.raises(RuntimeError, match="^Unknown stream name /photons/z.int16$"):
        vault.open(str(unknown), backend="rux")

    text = tmp_path / "notes.txt"
    text.write_text("not a database, only some text of a fair length")
    with pytest.raises(RuntimeError, match="^Cannot open Rux File "):
        vault.open(str(text), backend="rux")


PEAK_MEMORY = textwrap.dedent("""
    import resource, sys
    import _native_s_
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        _native_s_.Vault().open(sys.argv[1], backend="rux")
    except RuntimeError as error:
        print(error)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
""")


@pytest.mark.parametrize("place, message", [("page", "Open Rux stream fails"),
                                            ("value", "Cannot open Rux File ")])
def test_a_small_container_cannot_claim_much_memory(tmp_path, place, message):
    # 2000 chunks of 65535 zero bytes: half a megabyte on disk, 131 MB decoded,
    # far more than a page (or the whole metadata) can hold.
    zeros = rux_files.lzo_compress(bytes(65535))
    bomb = b"TLZO" + struct.pack("<HH", 2000, 4) + (struct.pack("<HH", 65535, len(zeros)) + zeros) * 2000
    path = tmp_path / "bomb.rux"
    page = rux_files.tlzo(bytes(100))
    rux_files.write_v1_containers(str(path), {"/photons/x.int16": [bomb if place == "page" else page]},
                                  {"/photons/Comment": bomb if place == "value" else rux_files.tlzo(b"")})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", PEAK_MEMORY, str(path)], env=env,
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert out[0].startswith(message)
    assert int(out[1]) < 32  # megabytes the failed open added to the peak
