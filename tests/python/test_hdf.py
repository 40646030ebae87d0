"""HDF5 files: files written by h5py read through Vault, and files written
through Vault read back by h5py with their chunks and filters."""
import h5py
import numpy as np
import pytest

import _native_s_

NUMERIC = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
           np.float32, np.float64]


def open_vault(path, **options):
    vault = _native_s_.Vault()
    vault.open(str(path), **options)
    return vault


def create_hdf(path, backend_options=""):
    return open_vault(path, create_if_missing=True, read_only=False, backend="hdf",
                      backend_options=backend_options)


def test_h5py_file_read_through_vault(tmp_path):
    path = tmp_path / "foreign.h5"
    rng = np.random.default_rng(3)
    expected = {}
    with h5py.File(path, "w") as f:
        for rank, shape in enumerate([(7,), (5, 3), (4, 2, 3)], start=1):
            for dtype in NUMERIC:
                data = (rng.random(shape) * 100).astype(dtype)
                name = f"/rank{rank}/deeper/{np.dtype(dtype).name}"
                f.create_dataset(name, data=data)
                expected[name] = data
        f["/top"] = np.arange(3, dtype=np.uint16)
        expected["/top"] = f["/top"][()]
        f.attrs["/Comment"] = np.bytes_(b"fixed")
        f.attrs["/Note"] = "variable length"
    vault = open_vault(path)  # the automatic choice reaches the HDF5 backend
    listed = vault.datasets()
    assert sorted(listed) == sorted(expected)
    for name, data in expected.items():
        assert listed[name]["dtype"] == data.dtype, name
        assert listed[name]["shape"] == list(data.shape), name
        np.testing.assert_array_equal(vault.read(name, 0, 100), data)
    np.testing.assert_array_equal(vault.read("/rank3/deeper/float64", 1, 2),
                                  expected["/rank3/deeper/float64"][1:3])
    assert vault.attributes() == {"/Comment": "fixed", "/Note": "variable length"}


def test_stored_types_are_converted_to_the_listed_type(tmp_path):
    path = tmp_path / "odd.h5"
    with h5py.File(path, "w") as f:
        f["big_endian"] = np.arange(-5, 5, dtype=">i4")
        f["half"] = np.array([0.5, -2.0, 1024.0], dtype=np.float16)
        f["long_double"] = np.array([1.25, -3.5], dtype=np.longdouble)
        f["scalar"] = 3.0
        f["text"] = np.array([b"ab", b"cd"])
        f["pairs"] = np.zeros(3, dtype=[("a", "<i4"), ("b", "<f8")])
        f["g/x"] = np.arange(4, dtype=np.int16)
        f["g/loop"] = h5py.SoftLink("/g")
        f["g/root"] = h5py.SoftLink("/")
    vault = open_vault(path)
    listed = vault.datasets()
    assert sorted(listed) == ["/big_endian", "/g/x", "/half", "/long_double"]
    assert vault.read("/big_endian", 0, 10).tolist() == list(range(-5, 5))
    assert listed["/half"]["dtype"] == np.float64
    assert vault.read("/half", 0, 3).tolist() == [0.5, -2.0, 1024.0]
    assert vault.read("/long_double", 0, 2).tolist() == [1.25, -3.5]
    assert listed["/g/x"]["dtype"] == np.int16


def test_four_dimensional_dataset_cannot_be_opened(tmp_path):
    path = tmp_path / "d4.h5"
    with h5py.File(path, "w") as f:
        f["g/d4"] = np.zeros((1, 1, 1, 1))
    with pytest.raises(RuntimeError, match="^Unsupported number of sized4$"):
        open_vault(path, backend="hdf")


@pytest.mark.parametrize(
    "options, shuffle, compression, level",
    [("", False, None, None), ("gzip", False, "gzip", 0), ("shuffle,gzip=4", True, "gzip", 4),
     # Long texts are scanned without recursion (one stack frame per character
     # once overflowed the stack).
     pytest.param("x" * 40000, False, None, None, id="long-none"),
     pytest.param("shuffle " + "x" * 40000 + " gzip=2", True, "gzip", 2, id="long-both")])
def test_vault_file_read_by_h5py(tmp_path, options, shuffle, compression, level):
    path = tmp_path / "made.h5"
    vault = create_hdf(path, options)
    layouts = [("photons/x", np.uint16, (), (32768,)),
               ("flags", np.uint8, (1000,), (128, 1000)),
               ("images", np.float64, (256, 256), (1, 256, 256))]
    written = {}
    for name, dtype, record, _ in layouts:
        vault.create_dataset(name, np.dtype(dtype), record)
        data = (np.arange(3 * int(np.prod(record))) % 251).astype(dtype).reshape((3,) + record)
        vault.append("/" + name, data[:1])
        vault.append("/" + name, data[1:])
        written[name] = data
    vault.set_attribute("Comment", "abc")
    vault.close()

    with h5py.File(path, "r") as f:
        for name, dtype, record, chunks in layouts:
            ds = f[name]
            assert ds.chunks == chunks
            assert ds.maxshape == (None,) + record
            assert ds.shuffle == shuffle
            assert ds.compression == compression
            assert ds.compression_opts == level
            np.testing.assert_array_equal(ds[()], written[name])
        assert f.attrs["/Comment"] == b"abc"


def test_attributes_and_errors(tmp_path):
    path = tmp_path / "v.h5"
    vault = create_hdf(path)
    vault.set_attribute("Comment", "abc")
    vault.set_attribute("Comment", "replaced")
    with pytest.raises(RuntimeError, match="H5Tset_size fails"):
        vault.set_attribute("Comment", "")
    assert vault.attributes() == {"/Comment": "replaced"}
    vault.create_dataset("x", np.dtype(np.int32), ())
    with pytest.raises(RuntimeError, match="^CreateDataset /x: H5Dcreate2$"):
        vault.create_dataset("/x", np.dtype(np.int32), ())
    with pytest.raises(RuntimeError, match="H5Pset_chunk"):
        vault.create_dataset("empty_records", np.dtype(np.uint8), (0,))
    vault.close()

    not_hdf = tmp_path / "text.h5"
    not_hdf.write_text("plain text")
    with pytest.raises(RuntimeError, match=f"^HDF5 open error '{not_hdf}'$"):
        open_vault(not_hdf, backend="hdf")


@pytest.mark.parametrize("dtype, record", [(np.uint16, ()), (np.float64, (3,)), (np.int32, (2, 5))])
def test_compressed_chunks_round_trip(tmp_path, dtype, record):
    """Compressed chunks are coded in parallel; h5py reads what we write, and
    any range we read matches."""
    path = tmp_path / "c.h5"
    vault = create_hdf(path, "shuffle,gzip=1")
    vault.create_dataset("d", np.dtype(dtype), record)
    per_record = int(np.prod(record))
    total = 3 * 65536 // (np.dtype(dtype).itemsize * per_record) + 17
    data = (np.arange(total * per_record) * 7 % 1000).astype(dtype).reshape((total,) + record)
    vault.append("/d", data[:3])
    vault.append("/d", data[3:])
    vault.close()
    with h5py.File(path, "r") as f:  # chunks coded by us, decoded by another library
        np.testing.assert_array_equal(f["d"][()], data)
    vault = open_vault(path)
    for offset, count in [(0, total), (1, total), (total - 20, 20), (5, 40000), (total - 1, 1)]:
        np.testing.assert_array_equal(vault.read("/d", offset, count), data[offset:offset + count])


def test_foreign_filters_and_unwritten_chunks(tmp_path):
    path = tmp_path / "f.h5"
    data = np.arange(10000, dtype=np.int64)
    with h5py.File(path, "w") as f:
        f.create_dataset("fletcher", data=data, chunks=(1000,), shuffle=True, fletcher32=True)
        f.create_dataset("gzip9", data=data, chunks=(999,), compression="gzip",
                         compression_opts=9)
        sparse = f.create_dataset("sparse", shape=(5000,), dtype=np.int16, chunks=(1000,),
                                  compression="gzip", fillvalue=-1)
        sparse[2000:2500] = 7
    vault = open_vault(path)
    np.testing.assert_array_equal(vault.read("/fletcher", 0, 10000), data)
    np.testing.assert_array_equal(vault.read("/gzip9", 998, 3000), data[998:3998])
    expected = np.full(5000, -1, np.int16)
    expected[2000:2500] = 7
    np.testing.assert_array_equal(vault.read("/sparse", 0, 5000), expected)


def test_compressed_reads_while_appending(tmp_path):
    """Chunks still held by the library's cache are read as written."""
    vault = create_hdf(tmp_path / "a.h5", "shuffle,gzip=1")
    vault.create_dataset("x", np.dtype(np.uint32), ())
    data = np.arange(100_000, dtype=np.uint32) * 3
    written = 0
    for piece in (1, 16383, 16384, 5, 40000, 27227):
        vault.append("/x", data[written:written + piece])
        written += piece
        np.testing.assert_array_equal(vault.read("/x", 0, written), data[:written])
        np.testing.assert_array_equal(vault.read("/x", written - 1, 1), data[written - 1:written])
    vault.close()
    with h5py.File(tmp_path / "a.h5", "r") as f:
        np.testing.assert_array_equal(f["x"][()], data)


def test_incompressible_chunks_are_stored_without_deflate(tmp_path):
    data = np.random.default_rng(5).integers(0, 2**63, 20000, dtype=np.uint64)
    vault = create_hdf(tmp_path / "r.h5", "gzip=9")
    vault.create_dataset("r", np.dtype(np.uint64), ())
    vault.append("/r", data)
    np.testing.assert_array_equal(vault.read("/r", 0, 20000), data)
    vault.close()
    with h5py.File(tmp_path / "r.h5", "r") as f:
        np.testing.assert_array_equal(f["r"][()], data)
