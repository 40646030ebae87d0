"""correlate_two_channels."""
import numpy as np
import pytest

import _native_s_ as native


def correlate_reference(times1, times2):
    events, i, j = [], 0, 0
    while i < len(times1) and j < len(times2):
        if times2[j] < times1[i]:
            events.append((2, times2[j]))
            j += 1
        else:
            events.append((1, times1[i]))
            i += 1
    events += [(1, t) for t in times1[i:]] + [(2, t) for t in times2[j:]]
    forward, backward = [], []
    for (c0, t0), (c1, t1) in zip(events, events[1:]):
        if (c0, c1) == (1, 2):
            forward.append(t1 - t0)
        elif (c0, c1) == (2, 1):
            backward.append(t0 - t1)
    wrap = lambda d: (d + 2**63) % 2**64 - 2**63  # noqa: E731
    return [wrap(d) for d in forward + backward]


@pytest.mark.parametrize("times1, times2, expected", [
    ([10, 30], [15, 40], [5, 10, -15]),
    ([10], [10], [0]),
    ([5, 6, 7], [100], [93]),
    ([100], [1, 2], [-98]),
    ([1, 2], [3, 4], [1]),
    ([3], [1, 5], [2, -2]),
])
def test_documented_examples(times1, times2, expected):
    result = native.correlate_two_channels(np.array(times1, np.uint64), np.array(times2, np.uint64))
    assert result.dtype == np.int64 and result.tolist() == expected


@pytest.mark.parametrize("sort", [True, False])
def test_random_streams_against_reference(sort):
    rng = np.random.default_rng(11)
    for n1, n2 in [(1, 300), (300, 1), (500, 700), (1000, 1000)]:
        times1 = rng.integers(0, 400, n1, dtype=np.uint64)
        times2 = rng.integers(0, 400, n2, dtype=np.uint64)
        if sort:
            times1.sort(), times2.sort()
        expected = correlate_reference(times1.tolist(), times2.tolist())
        assert native.correlate_two_channels(times1, times2).tolist() == expected


@pytest.mark.parametrize("n1, n2, start1, start2", [(50, 50, 0, 3), (51, 50, 0, 3), (50, 51, 5, 0)])
def test_fully_interleaved_streams_fill_the_whole_result(n1, n2, start1, start2):
    # Every neighbour pair changes channel, so the result has n1 + n2 - 1 values.
    times1 = np.arange(n1, dtype=np.uint64) * np.uint64(10) + np.uint64(start1)
    times2 = np.arange(n2, dtype=np.uint64) * np.uint64(10) + np.uint64(start2)
    result = native.correlate_two_channels(times1, times2)
    assert result.tolist() == correlate_reference(times1.tolist(), times2.tolist())
    assert len(result) == n1 + n2 - 1


def test_differences_wrap_modulo_2_64_and_any_shape_is_flattened():
    times1 = np.array([[0, 2**64 - 1]], np.uint64)
    times2 = np.array([[2**63 + 5]], np.uint64)
    expected = correlate_reference([0, 2**64 - 1], [2**63 + 5])
    assert native.correlate_two_channels(times1, times2).tolist() == expected


@pytest.mark.parametrize("times1, times2", [([], [1]), ([1], []), ([], [])])
def test_empty_channel_raises_index_error(times1, times2):
    with pytest.raises(IndexError):
        native.correlate_two_channels(np.array(times1, np.uint64), np.array(times2, np.uint64))
