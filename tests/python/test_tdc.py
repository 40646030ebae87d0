"""tdc_read, tdc_count_unique and tdc_decode."""
import os

import numpy as np
import pytest

import _native_s_ as native

PAGE = 4096


def aligned_words(count):
    """A writeable uint64 array whose first element starts a page."""
    storage = np.zeros(count * 8 + PAGE, np.uint8)
    skip = -storage.ctypes.data % PAGE
    return storage[skip:skip + count * 8].view(np.uint64)


@pytest.fixture()
def source(tmp_path):
    path = tmp_path / "raw.bin"
    path.write_bytes(np.arange(1, 1025, dtype=np.uint64).tobytes())
    fd = os.open(path, os.O_RDONLY)
    yield fd
    os.close(fd)


def test_read_lands_at_the_chosen_element(source):
    buffer = aligned_words(1024)
    assert native.tdc_read(source, buffer, 0, 64) == 64
    np.testing.assert_array_equal(buffer[:8], np.arange(1, 9))
    assert native.tdc_read(source, buffer, 512, 4096) == 4096
    np.testing.assert_array_equal(buffer[512:], np.arange(9, 521))
    assert native.tdc_read(source, buffer, 0, 8192) == 8192 - 64 - 4096  # short read at the end
    assert native.tdc_read(source, buffer, 0, 8) == 0  # end of file


@pytest.mark.parametrize("index, nbytes, error, message", [
    (1, 8, RuntimeError, "^Unaligned access$"),
    (0, 8 * 1024 + 1, RuntimeError, "Read of 8193 bytes does not fit the 8192 bytes"),
    (512, 4097, RuntimeError, "Read of 4097 bytes does not fit the 4096 bytes"),
    (1024, 8, IndexError, "index 1024 is out of bounds for axis 0 with size 1024"),
    (2**64 - 1, 8, IndexError, "index 18446744073709551615 is out of bounds"),
])
def test_refused_reads_leave_buffer_and_file_untouched(source, index, nbytes, error, message):
    buffer = aligned_words(1024)
    with pytest.raises(error, match=message):
        native.tdc_read(source, buffer, index, nbytes)
    assert not buffer.any()
    assert native.tdc_read(source, buffer, 0, 8) == 8 and buffer[0] == 1


@pytest.mark.parametrize("make_buffer", [
    lambda: aligned_words(1024).view(np.int64),             # converting would lose the data
    lambda: aligned_words(1024)[::2],                        # not contiguous
    lambda: aligned_words(1024).reshape(2, 512).T,           # Fortran order
    lambda: np.lib.stride_tricks.as_strided(aligned_words(1), writeable=False),
], ids=["int64", "strided", "fortran", "readonly"])
def test_read_refuses_buffers_it_cannot_fill_in_place(source, make_buffer):
    with pytest.raises(ValueError):
        native.tdc_read(source, make_buffer(), 0, 8)


def test_read_errors_of_the_os_are_returned(source):
    buffer = aligned_words(1)
    assert native.tdc_read(-1, buffer, 0, 8) == -1
    with pytest.raises(IndexError, match="too many indices"):
        native.tdc_read(source, buffer.reshape(()), 0, 8)


def test_count_unique_frames():
    frames = np.zeros((4, 2, 2), np.uint64)
    frames[1] = 7
    frames[3, 1, 1] = 1
    assert sorted(native.tdc_count_unique(frames)) == [[0, 2], [1, 1], [3, 1]]
    assert native.tdc_count_unique(np.zeros((5, 0, 3), np.uint64)) == [[0, 5]]


def test_count_unique_against_dictionary():
    frames = np.random.default_rng(1).integers(0, 3, (300, 1, 3), dtype=np.uint64)
    expected = {}
    for i, frame in enumerate(frames):
        expected.setdefault(frame.tobytes(), [i, 0])[1] += 1
    assert sorted(native.tdc_count_unique(frames)) == sorted(expected.values())


@pytest.mark.parametrize("shape, error, message", [
    ((4, 4), RuntimeError, "^Data shall be 3D$"),
    ((1, 1, 1, 1), RuntimeError, "^Data shall be 3D$"),
    ((0, 2, 2), IndexError, "index 0 is out of bounds"),
])
def test_count_unique_refuses(shape, error, message):
    with pytest.raises(error, match=message):
        native.tdc_count_unique(np.zeros(shape, np.uint64))


SLOTS = [(1, 40), (1, 20), (1, 0), (2, 40), (2, 20), (2, 0), (3, 40), (3, 20), (3, 0)]


def record(base, tag, extra, slots):
    words = [base, tag << 60, extra << 60, 0]
    for (word, shift), value in zip(SLOTS, slots):
        words[word] |= value << shift
    return np.array(words, np.uint64).view(np.uint8)


def decode_reference(raw):
    tags, times = [], []
    for words in raw.view(np.uint64).reshape(-1, 4).tolist():
        extra, tag = words[2] >> 60, words[1] >> 60
        slots = [(words[w] >> s) & 0xFFFFF for w, s in SLOTS]
        tags += [tag] * (extra + 1)
        times += [words[0]] + [(words[0] + s) % 2**64 for s in slots[9 - extra:]]
    return tags, times


DELTAS = [11, 12, 13, 14, 15, 16, 17, 18, 19]


@pytest.mark.parametrize("extra, times", [
    (0, [1000]),
    (2, [1000, 1018, 1019]),
    (9, [1000] + [1000 + d for d in DELTAS]),
])
def test_decode_uses_the_last_slots(extra, times):
    tags, decoded = native.tdc_decode(record(1000, 5, extra, DELTAS))
    assert decoded.dtype == np.uint64 and tags.dtype == np.uint8
    assert decoded.tolist() == times and tags.tolist() == [5] * len(times)


def test_decode_keeps_record_order_tags_and_wraps():
    raw = np.concatenate([record(2**64 - 2, 1, 1, [0] * 8 + [5]), record(7, 15, 1, [0] * 8 + [1])])
    tags, times = native.tdc_decode(raw.reshape(2, 32))
    assert tags.tolist() == [1, 1, 15, 15]
    assert times.tolist() == [2**64 - 2, 3, 7, 8]


def test_decode_random_records_against_reference():
    rng = np.random.default_rng(7)
    words = rng.integers(0, 2**64, (500, 4), dtype=np.uint64, endpoint=False)
    words[:, 2] = words[:, 2] & np.uint64(2**60 - 1) | rng.integers(0, 10, 500).astype(np.uint64) << np.uint64(60)
    # Start the stream off an 8-byte boundary to exercise unaligned reads.
    storage = np.zeros(words.nbytes + 1, np.uint8)
    storage[1:] = words.view(np.uint8).reshape(-1)
    tags, times = native.tdc_decode(storage[1:])
    expected_tags, expected_times = decode_reference(words.view(np.uint8))
    assert tags.tolist() == expected_tags and times.tolist() == expected_times


def test_decode_empty_inputs():
    tags, times = native.tdc_decode(np.zeros((2, 0), np.uint8))
    assert tags.shape == times.shape == (0,)
    with pytest.raises(IndexError):
        native.tdc_decode(np.zeros(0, np.uint8))


@pytest.mark.parametrize("raw, message", [
    (np.zeros(40, np.uint8), "Raw data of 40 bytes ends in a partial record"),
    (np.concatenate([record(1, 0, 0, DELTAS), record(2, 0, 10, DELTAS)]),
     "Record 1 has an extra-event count of 10"),
    (record(1, 0, 15, DELTAS), "Record 0 has an extra-event count of 15"),
])
def test_decode_refuses_malformed_records(raw, message):
    with pytest.raises(RuntimeError, match=message):
        native.tdc_decode(raw)
