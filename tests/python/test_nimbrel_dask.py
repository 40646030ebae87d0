"""Vault datasets as dask arrays: graph keys, dask's own from_array, and the
distributed scheduler."""
import os

import numpy as np
import pytest

import nimbrel
from test_nimbrel import seven_file  # noqa: F401 (fixture)

da = pytest.importorskip("dask.array", reason="dask[array] is not installed")
from nimbrel.dask_array import from_vault  # noqa: E402


def test_arrays_of_one_dataset_with_other_chunks_keep_apart(seven_file):
    path, x, image = seven_file
    first = from_vault(path, "/x", chunk_records=7_000)
    second = from_vault(path, "/x", chunk_records=5_000)
    assert first.name != second.name
    assert from_vault(path, "/x", chunk_records=7_000).name == first.name
    np.testing.assert_array_equal(da.concatenate([first, second]).compute(), np.concatenate([x, x]))
    # A rewritten file is a new graph.
    os.utime(path, ns=(0, 0))
    assert from_vault(path, "/x", chunk_records=7_000).name != first.name


def test_dask_from_array_takes_a_dataset_view(seven_file):
    path, x, image = seven_file
    with nimbrel.Vault(path) as vault:
        lazy = da.from_array(vault["img"], chunks=(4, 2, 5))
        np.testing.assert_array_equal(lazy[1:5, :, 3].compute(), image[1:5, :, 3])
        values = da.from_array(vault["x"], chunks=9_000)
        assert int(values.sum().compute()) == int(x.sum(dtype=np.int64))


def test_sum_and_histogram_on_a_distributed_cluster(tmp_path):
    distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed")
    # 10**8 records of uint16 (200 MB of data); sorted-ish values compress well,
    # so the file stays small and the machine's disk is spared.
    records, block = 10**8, 10**7
    path = str(tmp_path / "big.seven")
    expected_sum, expected_hist = 0, np.zeros(64, dtype=np.int64)
    with nimbrel.Vault(path, "w") as vault:
        vault.create_dataset("photons/dt", np.dtype(np.uint16), ())
        for start in range(0, records, block):
            values = (np.arange(start, start + block, dtype=np.uint64) // 1000 % 4096).astype(np.uint16)
            vault.append("photons/dt", values)
            expected_sum += int(values.sum(dtype=np.uint64))
            expected_hist += nimbrel.hist_1d(values, 0, 4096, 64)
    dt = from_vault(path, "photons/dt", chunk_records=2 * 10**7)
    histogram = dt.map_blocks(lambda block: nimbrel.hist_1d(block, 0, 4096, 64)[None], dtype=np.int32,
                              chunks=((1,) * dt.numblocks[0], (64,)), new_axis=1)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, memory_limit=0) as cluster, \
            distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        total, counts = client.compute([dt.sum(dtype=np.uint64), histogram.sum(axis=0)], sync=True)
    assert int(total) == expected_sum
    np.testing.assert_array_equal(counts, expected_hist)
    # The same graph on the local scheduler.
    assert int(dt.sum(dtype=np.uint64).compute(scheduler="threads")) == expected_sum
