"""Seven files written and read through the Vault class: round trips, the
file layout's invariants, recovery of files whose writer never closed them,
and damaged files."""
import hashlib
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _native_s_

DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
          "float32", "float64"]
MIB = 1 << 20


def random_array(dtype, shape, seed=0):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return rng.standard_normal(shape).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)


def write(path, datasets, attributes=(), pieces=1):
    """Writes {name: array} (record shape from the array) in `pieces` appends each."""
    vault = _native_s_.Vault()
    vault.open(path, create_if_missing=True, read_only=False)
    for name, array in datasets.items():
        vault.create_dataset(name, array.dtype, array.shape[1:])
    for key, value in attributes:
        vault.set_attribute(key, value)
    for part in range(pieces):
        for name, array in datasets.items():
            bounds = np.linspace(0, len(array), pieces + 1).astype(int)
            vault.append("/" + name, array[bounds[part]:bounds[part + 1]])
    vault.close()


def read_all(path, backend_options=""):
    vault = _native_s_.Vault()
    vault.open(path, backend_options=backend_options)
    return {name: vault.read(name, 0, d["shape"][0]) for name, d in vault.datasets().items()}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("record", [(), (3,), (4, 5)])
def test_round_trip_every_dtype_and_rank(tmp_path, dtype, record):
    path = str(tmp_path / "f.d7")
    small = random_array(dtype, (7,) + record, seed=1)
    # Large enough for the parallel path (above 32 pages) at every element size.
    large = random_array(dtype, (600000 // int(np.prod(record, dtype=int)),) + record, seed=2)
    vault = _native_s_.Vault()
    vault.open(path, create_if_missing=True, read_only=False)
    vault.create_dataset("d", np.dtype(dtype), record)
    vault.append("/d", small)
    vault.append("/d", large)
    vault.append("/d", small[:0])
    vault.close()
    expected = np.concatenate([small, large])
    vault.open(path)
    assert vault.datasets("/d") == {"name": "/d", "shape": list(expected.shape),
                                    "dtype": np.dtype(dtype)}
    np.testing.assert_array_equal(vault.read("/d", 0, len(expected)), expected)
    # Ranges that start and end inside pages.
    for offset, count in [(0, 1), (5, 3), (1000, 5000), (len(expected) - 3, 10)]:
        np.testing.assert_array_equal(vault.read("/d", offset, count),
                                      expected[offset:offset + count])


def test_records_split_across_pages_are_joined(tmp_path):
    path = str(tmp_path / "f.d7")
    data = np.arange(3 * 2000, dtype=np.float64).reshape(2000, 3)
    write(path, {"r": data})
    vault = _native_s_.Vault()
    vault.open(path)
    # Record 682 spans bytes 16368 to 16391: pages 0 and 1.
    np.testing.assert_array_equal(vault.read("/r", 680, 10), data[680:690])


def test_interleaved_datasets_and_attributes(tmp_path):
    path = str(tmp_path / "f.d7")
    a = np.cumsum(random_array("uint8", 200000, 3) % 5).astype(np.uint16)
    b = random_array("float32", (50000, 2), 4)
    write(path, {"a": a, "b": b}, attributes=[("z", "last"), ("unit", "ns"), ("z", "µs")],
          pieces=13)
    data = read_all(path)
    np.testing.assert_array_equal(data["/a"], a)
    np.testing.assert_array_equal(data["/b"], b)
    vault = _native_s_.Vault()
    vault.open(path)
    assert vault.attributes() == {"unit": "ns", "z": "µs"}


def test_empty_datasets_and_files(tmp_path):
    path = str(tmp_path / "f.d7")
    vault = _native_s_.Vault()
    vault.open(path, create_if_missing=True, read_only=False)
    vault.create_dataset("e", np.dtype("int16"), (2,))
    vault.close()
    vault.open(path)
    assert vault.datasets() == {"/e": {"name": "/e", "shape": [0, 2], "dtype": np.int16}}
    assert vault.read("/e", 0, 5).shape == (0, 2)


def test_pieces_and_one_large_append_give_the_same_file(tmp_path):
    x = np.cumsum(np.random.default_rng(5).integers(0, 9, 3000000)).astype(np.uint16)
    y = random_array("float64", 1000000, 6)
    files = []
    for pieces in [1, 37, 500]:
        path = str(tmp_path / f"f{pieces}.d7")
        vault = _native_s_.Vault()
        vault.open(path, create_if_missing=True, read_only=False)
        vault.create_dataset("x", x.dtype, ())
        vault.create_dataset("y", y.dtype, ())
        vault.set_attribute("a", "1")
        for name, array in [("/x", x), ("/y", y)]:
            for piece in np.array_split(array, pieces):
                vault.append(name, piece)
        vault.close()
        files.append(open(path, "rb").read())
    assert len(files[0]) > 8 * MIB
    assert files[0] == files[1] == files[2]


def test_large_closed_file_reads_back_with_recovery(tmp_path):
    path = str(tmp_path / "f.d7")
    y = random_array("float64", 3000000, 7)  # 24 MB: scatter records at 8 and 16 MiB
    x = np.arange(1000000, dtype=np.int32)
    write(path, {"x": x, "y": y}, pieces=40)
    assert os.path.getsize(path) > 16 * MIB
    for options in ["", "recover,full", "full,recover"]:
        data = read_all(path, options)
        np.testing.assert_array_equal(data["/y"], y)
        np.testing.assert_array_equal(data["/x"], x)
    # Without "full" the pages after the last scatter record are not found.
    recovered = read_all(path, "recover")
    assert 2 * MIB // 8 < len(recovered["/y"]) < len(y)
    np.testing.assert_array_equal(recovered["/y"], y[:len(recovered["/y"])])
    np.testing.assert_array_equal(recovered["/x"], x[:len(recovered["/x"])])


@pytest.mark.parametrize("data_mib, attribute_mibs", [
    (2, [7.5]),             # the one index record spans block 512
    (9, [7.9]),             # ... and block 1024, after a scatter record
    (1, [7.9, 7.9, 7.9]),   # split index: a part without the marker begins after block 512
    (1, [7.9, 7.9]),        # split index: the part with the marker begins after block 512
])
def test_recovery_passes_over_a_large_global_index(tmp_path, data_mib, attribute_mibs):
    """The scatter scan meets the global index or the epilogue at a multiple of
    512 blocks: it must neither fail nor count pages twice."""
    path = str(tmp_path / "f.d7")
    y = random_array("float64", int(data_mib * MIB) // 8, 8)
    attributes = [(f"big{i}", chr(ord("a") + i) * int(size * MIB))
                  for i, size in enumerate(attribute_mibs)]
    write(path, {"y": y}, attributes=attributes, pieces=3)
    data = read_all(path, "recover,full")
    np.testing.assert_array_equal(data["/y"], y)
    recovered = read_all(path, "recover")
    np.testing.assert_array_equal(recovered["/y"], y[:len(recovered["/y"])])
    vault = _native_s_.Vault()
    vault.open(path)
    assert vault.attributes() == dict(attributes)
    np.testing.assert_array_equal(read_all(path)["/y"], y)


def test_recovery_passes_over_a_large_scatter_record(tmp_path):
    """Attributes of 9 MiB make the first scatter record reach past block 1024,
    so no scatter record marks that step."""
    path = str(tmp_path / "f.d7")
    y = random_array("float64", 20 * MIB // 8, 13)
    attributes = [("a", "a" * (4 * MIB + MIB // 2)), ("b", "b" * (4 * MIB + MIB // 2))]
    write(path, {"y": y}, attributes=attributes, pieces=5)
    np.testing.assert_array_equal(read_all(path)["/y"], y)
    np.testing.assert_array_equal(read_all(path, "recover,full")["/y"], y)
    recovered = read_all(path, "recover")["/y"]
    assert len(y) - 9 * MIB // 8 < len(recovered) < len(y)
    np.testing.assert_array_equal(recovered, y[:len(recovered)])


def test_index_of_many_pages(tmp_path):
    """Many small compressed pages give a global index spanning several blocks."""
    path = str(tmp_path / "f.d7")
    x = np.zeros(40000000, np.uint8)  # 2442 pages of 16 KiB
    write(path, {"x": x})
    for options in ["", "recover,full"]:
        assert len(read_all(path, options)["/x"]) == len(x)
    assert len(x) - 9 * MIB < len(read_all(path, "recover")["/x"]) < len(x)


def test_attribute_limits_and_text(tmp_path):
    path = str(tmp_path / "f.d7")
    vault = _native_s_.Vault()
    vault.open(path, create_if_missing=True, read_only=False)
    vault.set_attribute("k", "v" * (8388608 - 1))
    with pytest.raises(RuntimeError) as info:
        vault.set_attribute("k", "v" * 8388608)
    assert str(info.value).endswith(
        "') Argument too size(key + vaule) = 8388609 (expected max 8388608 bytes)")
    # Bytes that are not UTF-8 would make the index unreadable.
    with pytest.raises(RuntimeError, match=r"^set_attribute\('\\xff\\xfe', 'x'\) .*not valid UTF-8"):
        vault.set_attribute(b"\xff\xfe", "x")
    with pytest.raises(RuntimeError, match=r"^CreateDataset \\xff: .*not valid UTF-8"):
        vault.create_dataset(b"\xff", np.dtype("uint8"), ())
    vault.set_attribute("{0}", "{1}")
    vault.close()
    vault.open(path)
    assert vault.attributes() == {"k": "v" * (8388608 - 1), "{0}": "{1}"}


def test_zero_record_append_writes_the_header_only(tmp_path):
    path = str(tmp_path / "f.d7")
    vault = _native_s_.Vault()
    vault.open(path, create_if_missing=True, read_only=False)
    vault.create_dataset("x", np.dtype("uint16"), ())
    vault.append("/x", np.zeros(0, np.uint16))
    with pytest.raises(RuntimeError, match="after the data are appended"):
        vault.create_dataset("y", np.dtype("uint16"), ())
    del vault  # destruction closes the file
    vault = _native_s_.Vault()
    vault.open(path)
    assert vault.datasets("/x")["shape"] == [0]


WRITER = textwrap.dedent("""
    import signal, sys
    import numpy as np
    import _native_s_
    path, mode = sys.argv[1], sys.argv[2]
    if mode == "limit":
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20 << 20, 20 << 20))
    vault = _native_s_.Vault()
    vault.open(path, create_if_missing=True, read_only=False)
    vault.create_dataset("y", np.dtype("float64"), ())
    vault.create_dataset("x", np.dtype("uint16"), ())
    i = 0
    try:
        while True:
            vault.append("/y", np.arange(i, i + 5000, dtype=np.float64))
            vault.append("/x", (np.arange(i, i + 5000) % 65536).astype(np.uint16))
            i += 5000
            if mode == "limit" and i > 4000000:
                break
            if i == 3000000:
                print("ready", flush=True)
        vault.close()
        print("closed", flush=True)
    except RuntimeError as error:
        print("error", error, flush=True)
""")


def run_writer(path, mode):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", WRITER, path, mode], env=env,
                            stdout=subprocess.PIPE, text=True)


def check_prefix(data):
    y, x = data["/y"], data["/x"]
    np.testing.assert_array_equal(y, np.arange(len(y), dtype=np.float64))
    np.testing.assert_array_equal(x, (np.arange(len(x)) % 65536).astype(np.uint16))
    return len(y), len(x)


def test_killed_writer_loses_only_what_the_format_cannot_keep(tmp_path):
    path = str(tmp_path / "f.d7")
    child = run_writer(path, "kill")
    assert child.stdout.readline().strip() == "ready"
    child.send_signal(signal.SIGKILL)
    child.wait()
    size = os.path.getsize(path)
    assert size > 24 * MIB
    y_default, x_default = check_prefix(read_all(path))
    y_full, x_full = check_prefix(read_all(path, "full"))
    # The scatter records every 8 MiB cover all but the last stretch.
    assert y_default * 8 + x_default * 2 > size - 9 * MIB
    assert y_full >= y_default and x_full >= x_default
    assert y_full * 8 + x_full * 2 > size - 2 * MIB
    assert check_prefix(read_all(path, "recover")) == (y_default, x_default)


def test_failed_write_raises_and_keeps_what_was_written(tmp_path):
    path = str(tmp_path / "f.d7")
    child = run_writer(path, "limit")
    out, _ = child.communicate()
    assert child.returncode == 0
    assert out.startswith("error Append /")
    assert any(text in out for text in ["fwrite fails", "fflush fails", "fclose fails"])
    assert os.path.getsize(path) <= 20 * MIB
    y, x = check_prefix(read_all(path, "full"))
    assert y * 8 + x * 2 > 16 * MIB


CLOSER = textwrap.dedent("""
    import resource, signal, sys
    import numpy as np
    import _native_s_
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
    vault = _native_s_.Vault()
    vault.open(sys.argv[1], create_if_missing=True, read_only=False)
    vault.create_dataset("x", np.dtype("uint8"), ())
    vault.append("/x", np.zeros(50000, np.uint8))
    try:
        vault.close()
        print("closed")
    except RuntimeError as error:
        print("error", error)
    vault.close()  # released: nothing more to do
""")


def test_failure_to_finish_the_file_is_reported_by_close(tmp_path):
    path = str(tmp_path / "f.d7")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", CLOSER, path], env=env, capture_output=True,
                         text=True, check=True).stdout
    assert out.startswith("error f")  # fwrite fails, fflush fails or fclose fails
    assert os.path.getsize(path) <= 65536


@pytest.fixture(scope="module")
def sound_file(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("sound") / "f.d7")
    x = np.cumsum(np.random.default_rng(9).integers(0, 3, 30000)).astype(np.uint32)
    y = random_array("float32", (3000, 2), 10)
    write(path, {"x": x, "y": y}, attributes=[("k", "v")], pieces=3)
    return path, open(path, "rb").read(), {"/x": x, "/y": y}


def open_damaged(tmp_path, content, options=""):
    """Opens and reads everything; a RuntimeError is the only acceptable failure."""
    path = str(tmp_path / "damaged.d7")
    with open(path, "wb") as f:
        f.write(content)
    try:
        return read_all(path, options)
    except RuntimeError:
        return None


@pytest.mark.parametrize("options", ["", "recover", "recover,full"])
def test_truncated_files_fail_or_read_a_prefix(tmp_path, sound_file, options):
    _, content, expected = sound_file
    for size in list(range(0, len(content), 997)) + [len(content) - 1]:
        data = open_damaged(tmp_path, content[:size], options)
        if data is not None:
            for name, values in data.items():
                np.testing.assert_array_equal(values, expected[name][:len(values)])


def test_flipped_bytes_never_crash(tmp_path, sound_file):
    _, content, _ = sound_file
    rng = np.random.default_rng(11)
    positions = list(range(0, 64)) + list(rng.integers(0, len(content), 300)) + \
        list(range(len(content) - 64, len(content)))
    for position in positions:
        damaged = bytearray(content)
        damaged[position] ^= 1 << int(rng.integers(0, 8))
        for options in ["", "recover,full"]:
            open_damaged(tmp_path, bytes(damaged), options)


def test_garbage_is_refused(tmp_path):
    rng = np.random.default_rng(12)
    for size in [1, 2, 100, 16384, 16385, 200000]:
        garbage = rng.integers(0, 256, size, dtype=np.uint8).tobytes()
        path = str(tmp_path / "g.d7")
        with open(path, "wb") as f:
            f.write(garbage)
        with pytest.raises(RuntimeError):
            _native_s_.Vault().open(path, backend="seven", backend_options="recover,full")


def pinned_arrays():
    """Arrays made by integer arithmetic only, so they never depend on a random
    generator's version."""
    n = np.arange(700000, dtype=np.int64)
    mixed = (n * 2654435761) % 1000003
    arrays = {}
    spread = mixed.astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15)  # wraps: all bits used
    for dtype in DTYPES:
        if np.dtype(dtype).kind == "f":
            arrays[dtype] = ((mixed - 500000) / 7).astype(dtype)
        else:
            arrays[dtype] = spread.astype(dtype)
    photons = np.cumsum(mixed % 8).astype(np.uint16)
    return arrays, photons


def write_pinned(path, layout):
    arrays, photons = pinned_arrays()
    vault = _native_s_.Vault()
    vault.open(path, create_if_missing=True, read_only=False)
    if layout == "every dtype and rank":
        for i, (dtype, values) in enumerate(arrays.items()):
            record = [(), (3,), (2, 5)][i % 3]
            vault.create_dataset(dtype, values.dtype, record)
        vault.set_attribute("unit", "ns")
        for size in [1, 7, 3000, None]:  # small appends, then more than 32 pages at once
            for i, (dtype, values) in enumerate(arrays.items()):
                record = [(), (3,), (2, 5)][i % 3]
                width = int(np.prod(record, dtype=int))
                count = size or len(values) // width
                vault.append("/" + dtype, values[:count * width].reshape((count,) + record))
    elif layout == "photons past three index steps":
        vault.create_dataset("t", np.dtype("uint16"), ())
        vault.create_dataset("d", np.dtype("float64"), ())
        for piece in range(12):
            vault.append("/t", np.tile(photons, 3)[piece * 160000:(piece + 1) * 160000 + piece])
            vault.append("/d", arrays["float64"][:250000 + piece])
            vault.set_attribute(f"piece{piece % 5}", str(piece))
    elif layout == "split global index":
        vault.create_dataset("x", np.dtype("int32"), ())
        for key in "abc":
            vault.set_attribute(key, key * (7 * MIB + 900000))
        vault.append("/x", arrays["int32"])
    vault.close()


# Digests of files written by the writer before its encoding was rewritten for
# speed: the bytes of a seven file must never change for the same appends.
@pytest.mark.parametrize("layout, digest", [
    ("every dtype and rank", "c6e8be892868f76c59d7e6add0fc0006031b1cd1ca1719448b7a83949bacccfb"),
    ("photons past three index steps",
     "d848f629965518847a6df1656747c3f369435955f4ad9f8124e0b03b5de8afca"),
    ("split global index", "93f9dfde0b6eeb83a0f43041eb1d81833c89da5cb98f9b3db1e86e86d460388f"),
])
def test_writer_bytes_are_pinned(tmp_path, layout, digest):
    path = str(tmp_path / "f.d7")
    write_pinned(path, layout)
    with open(path, "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest() == digest


def big_attributes():
    """Three attributes that together overflow any one index record."""
    return {f"big{i}": chr(ord("a") + i) * (8 * MIB - 1000) for i in range(3)}


def test_append_that_would_overflow_an_index_record_is_refused_whole(tmp_path):
    path = str(tmp_path / "f.d7")
    vault = _native_s_.Vault()
    vault.open(path, create_if_missing=True, read_only=False)
    vault.create_dataset("x", np.dtype("uint8"), ())
    with pytest.raises(RuntimeError, match="header record .* long"):
        vault.create_dataset("n" * (16 * MIB), np.dtype("uint8"), ())
    for key, value in big_attributes().items():
        vault.set_attribute(key, value)
    data = np.arange(10 * MIB, dtype=np.uint64).astype(np.uint8)
    vault.append("/x", data[:100])
    for _ in range(2):  # a retry is refused alike and duplicates nothing
        with pytest.raises(RuntimeError, match="refused before writing"):
            vault.append("/x", data[100:])
        assert vault.datasets("/x")["shape"] == [100]
    vault.append("/x", data[100:MIB])  # stays within the first index step
    vault.close()
    vault.open(path)
    assert vault.attributes() == big_attributes()
    np.testing.assert_array_equal(vault.read("/x", 0, MIB + 1), data[:MIB])


def test_close_keeps_the_global_index_when_the_last_scatter_record_would_overflow(tmp_path):
    path = str(tmp_path / "f.d7")
    vault = _native_s_.Vault()
    vault.open(path, create_if_missing=True, read_only=False)
    vault.create_dataset("x", np.dtype("uint8"), ())
    for key, value in big_attributes().items():
        vault.set_attribute(key, value)
    vault.create_dataset("z", np.dtype("int64"), ())
    x_page = np.arange(16384, dtype=np.int64).astype(np.uint8)
    z_page = np.zeros(2048, np.int64)  # a record of about 2 KiB
    pages = {"x": 0, "z": 0}
    # Full pages up to just below the first index step (8 MiB of file): the
    # partial page that Close writes then crosses it. The size seen lags the
    # writer by less than its stream buffer.
    for name, page, room in [("x", x_page, 2 * 16400 + 8192), ("z", z_page, 16393)]:
        while os.path.getsize(path) + room <= 8 * MIB:
            vault.append("/" + name, page)
            pages[name] += 1
    vault.append("/x", x_page[:16383])
    vault.close()
    expected = {"/x": np.concatenate([np.tile(x_page, pages["x"]), x_page[:16383]]),
                "/z": np.zeros(2048 * pages["z"], np.int64)}
    for options in ["", "recover"]:
        data = read_all(path, options)
        for name, values in expected.items():
            np.testing.assert_array_equal(data[name], values)
    vault.open(path)
    assert vault.attributes() == big_attributes()
