"""Bundle directories: plain raw files read through Vault, and the files
that Vault writes into a bundle."""
import os

import numpy as np
import pytest

import _native_s_


def open_vault(path, **options):
    vault = _native_s_.Vault()
    vault.open(str(path), **options)
    return vault


def create_bundle(path, **options):
    return open_vault(path, create_if_missing=True, read_only=False, backend="bundle", **options)


@pytest.fixture()
def numpy_bundle(tmp_path):
    """A bundle written with numpy alone."""
    root = tmp_path / "b"
    (root / "photons").mkdir(parents=True)
    data = {
        "/photons/dt": np.arange(1000, dtype=np.uint16),
        "/photons/x": np.linspace(0, 1, 1000, dtype=np.float32),
        "/image": np.arange(2 * 4 * 5, dtype=np.float64).reshape(2, 4, 5),
        "/counts": np.arange(-9, 9, dtype=np.int64).reshape(6, 3),
    }
    data["/photons/dt"].tofile(root / "photons" / "dt.uint16")
    data["/photons/x"].tofile(root / "photons" / "x.FLOAT32")
    data["/image"].tofile(root / "image@4x5.double")
    data["/counts"].tofile(root / "counts@3.int64")
    (root / "photons" / "Comment.txt").write_bytes(b"measured today")
    (root / "README").write_text("not part of the vault")
    (root / "preview.png").write_bytes(b"\x89PNG")
    return root, data


def test_numpy_files_read_through_vault(numpy_bundle):
    root, data = numpy_bundle
    vault = open_vault(root)  # the automatic choice finds the bundle
    listed = vault.datasets()
    assert list(listed) == sorted(data)
    for name, expected in data.items():
        assert listed[name]["shape"] == list(expected.shape)
        assert listed[name]["dtype"] == expected.dtype
        np.testing.assert_array_equal(vault.read(name, 0, len(expected)), expected)
    np.testing.assert_array_equal(vault.read("/image", 1, 5), data["/image"][1:])
    assert vault.attributes() == {"/photons/Comment": "measured today"}


def test_vault_writes_plain_files(tmp_path):
    root = tmp_path / "new"
    vault = create_bundle(root)
    vault.create_dataset("photons/x", np.dtype(np.uint16), ())
    vault.create_dataset("img", np.dtype(np.float64), (4, 5))
    vault.create_dataset("pairs", np.dtype(np.int8), (2,))
    x = np.arange(70000, dtype=np.uint16)
    vault.append("/photons/x", x[:50000])
    vault.append("/photons/x", x[50000:])
    img = np.random.default_rng(1).random((3, 4, 5))
    vault.append("/img", img)
    vault.append("/pairs", np.array([[1, -2], [3, -4]], dtype=np.int8))
    vault.set_attribute("photons/Comment", "abc")
    vault.close()

    assert sorted(os.listdir(root)) == ["img@4x5.double", "pairs@2.int8", "photons"]
    assert sorted(os.listdir(root / "photons")) == ["Comment.txt", "x.uint16"]
    np.testing.assert_array_equal(np.fromfile(root / "photons" / "x.uint16", np.uint16), x)
    np.testing.assert_array_equal(np.fromfile(root / "img@4x5.double").reshape(3, 4, 5), img)
    assert (root / "pairs@2.int8").read_bytes() == b"\x01\xfe\x03\xfc"
    assert (root / "photons" / "Comment.txt").read_bytes() == b"abc"

    reopened = open_vault(root)
    assert reopened.datasets("/img")["shape"] == [3, 4, 5]
    assert reopened.attributes() == {"/photons/Comment": "abc"}


def test_open_failures(tmp_path):
    root = tmp_path / "b"
    root.mkdir()
    (root / "x@3.uint16").write_bytes(b"\0" * 10)
    with pytest.raises(RuntimeError, match="^Unsupported file format$"):
        open_vault(root)
    with pytest.raises(RuntimeError) as info:
        open_vault(root, backend="bundle")
    assert str(info.value) == f"Inconsitent file size '{root}/x@3.uint16' expected 6 got 10"

    (root / "x@3.uint16").unlink()
    (root / "y@3000000000.uint8").write_bytes(b"")
    with pytest.raises(RuntimeError, match="Dimension does not fit 32 bits in 'y@3000000000.uint8'"):
        open_vault(root, backend="bundle")

    plain = tmp_path / "plain"
    plain.write_bytes(b"x")
    with pytest.raises(RuntimeError, match="^Expected directory '.*plain'$"):
        open_vault(plain, backend="bundle", read_only=False)


def test_symbolic_link_cycle_is_walked_once(tmp_path):
    root = tmp_path / "b"
    (root / "sub").mkdir(parents=True)
    np.arange(4, dtype=np.uint8).tofile(root / "sub" / "x.uint8")
    os.symlink("..", root / "sub" / "parent")
    vault = open_vault(root)
    assert list(vault.datasets()) == ["/sub/x"]


@pytest.mark.parametrize("name", ["../escape", "a/../../escape", "a\\..\\..\\escape", "a@1", ""])
def test_names_outside_the_bundle_are_refused(tmp_path, name):
    vault = create_bundle(tmp_path / "b")
    with pytest.raises(RuntimeError, match="CreateDataset"):
        vault.create_dataset(name, np.dtype(np.uint8), ())
    if "@" not in name:  # an attribute key simply drops an "@..." suffix
        with pytest.raises(RuntimeError, match="set_attribute"):
            vault.set_attribute(name or "/", "value")
    vault.close()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b"]
    assert list((tmp_path / "b").iterdir()) == []


def test_dataset_and_attribute_errors(tmp_path):
    vault = create_bundle(tmp_path / "b")
    vault.create_dataset("x", np.dtype(np.uint16), ())
    with pytest.raises(RuntimeError, match="^CreateDataset x: Dataset already exists '/x'$"):
        vault.create_dataset("x", np.dtype(np.uint16), ())
    vault.append("/x", np.arange(2, dtype=np.uint16))
    assert vault.read("/x", 1, 5).tolist() == [1]
    with pytest.raises(RuntimeError, match="Invalid attribute name '/Other'"):
        vault.attributes("Other")
    with pytest.raises(RuntimeError, match="Cannot parse dimensions in 'a@b.txt'"):
        vault.set_attribute("a@b", "v")

    read_only = open_vault(tmp_path / "b")
    with pytest.raises(RuntimeError, match="Write to read-only"):
        read_only.set_attribute("k", "v")
