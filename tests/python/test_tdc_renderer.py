"""TdcSumRenderer and TdcStdRndRenderer against a plain Python model of the
code-density calibration, the ring and both blurers."""
import math

import numpy as np
import pytest

import _native_s_ as native

RENDERERS = {"sum": native.TdcSumRenderer, "random": native.TdcStdRndRenderer}
MASK64 = 2**64 - 1


class MersenneTwister64:
    """MT19937-64 with its standard seeding."""

    def __init__(self, seed):
        self.state = [seed & MASK64]
        for i in range(1, 312):
            previous = self.state[-1]
            self.state.append((6364136223846793005 * (previous ^ (previous >> 62)) + i) & MASK64)
        self.index = 312

    def next(self):
        if self.index == 312:
            for i in range(312):
                x = (self.state[i] & ~0x7FFFFFFF & MASK64) | (self.state[(i + 1) % 312] & 0x7FFFFFFF)
                mixed = x >> 1 ^ (0xB5026F5AA96619E9 if x & 1 else 0)
                self.state[i] = self.state[(i + 156) % 312] ^ mixed
            self.index = 0
        y = self.state[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        return y ^ (y >> 43)


def round_half_away(x):
    whole = math.floor(abs(x))
    if abs(x) - whole >= 0.5:
        whole += 1
    return math.copysign(whole, x)


class ReferenceRenderer:
    def __init__(self, kind, blur, calibration, n, b, c, scale):
        self.mask = 511 if c <= 512 else 1023 if c <= 1024 else 2047
        self.ring = [int(w) & self.mask for w in calibration[:n]]
        self.histogram = [0] * (self.mask + 1)
        for code in self.ring:
            self.histogram[code] += 1
        self.position = self.pushes = 0
        self.interval, self.scale = b, scale
        self.kind, self.period, self.counter = kind, blur, 0
        self.engine = MersenneTwister64(blur) if kind == "random" else None
        self.build_tables()

    def build_tables(self):
        reciprocal = 1.0 / len(self.ring)
        cumulative, self.edge = 0, [0.0] * len(self.histogram)
        for k in reversed(range(len(self.histogram))):
            cumulative += self.histogram[k]
            self.edge[k] = cumulative * reciprocal
        self.density = [h * reciprocal for h in self.histogram]

    def fraction(self):
        if self.kind == "random":
            return float(self.engine.next()) * 2.0**-64
        self.counter = 0 if self.counter + 1 == self.period else self.counter + 1
        return self.counter * (1.0 / self.period)

    def place(self, word):
        code = word & self.mask
        t = math.fma(-self.fraction(), self.density[code], self.edge[code])
        self.histogram[self.ring[self.position]] -= 1
        self.histogram[code] += 1
        self.ring[self.position] = code
        self.position = (self.position + 1) % len(self.ring)
        self.pushes += 1
        if self.pushes == self.interval:
            self.pushes = 0
            self.build_tables()
        return t

    def render_chunk(self, words):
        return np.array([self.scale * (float(w >> 10) - self.place(w)) for w in map(int, words)])

    def render_chunk_picosecond_int(self, words):
        period = int(min(max(round_half_away(self.scale), 0), 2**32 - 1))
        out = []
        for w in map(int, words):
            t = self.place(w)
            value = float(((w >> 10) * period) & MASK64) - round_half_away(t * self.scale)
            out.append(0 if not value > 0 else min(int(value), MASK64))
        return np.array(out, dtype=np.uint64)


def random_words(rng, count, max_code, coarse_bits=40):
    coarse = rng.integers(0, 2**coarse_bits, count, dtype=np.uint64)
    return coarse << np.uint64(10) | rng.integers(0, max_code + 1, count, dtype=np.uint64)


def test_reference_engine_matches_the_standard_sequence():
    engine = MersenneTwister64(5489)
    for _ in range(9999):
        engine.next()
    assert engine.next() == 9981545732273789042


# Codes 0, 0, 1, 1 give P = [0.5, 0.5] and Q = [1, 0.5]; the first sum step
# with a = 2 is f = 0.5, so a word with coarse count 10 and fine code 1 lies
# at t = 0.25 below the end of its period.
@pytest.mark.parametrize("scale, picoseconds", [
    (1000.4, 10 * 1000 - 250),
    (1002.0, 10 * 1002 - 251),  # t * scale = 250.5 rounds away from zero
    (-1002.0, 251),             # period rounds to 0; -250.5 rounds to -251
    (2.5, 10 * 3 - 1),          # period 2.5 rounds to 3
])
def test_documented_example(scale, picoseconds):
    calibration = np.array([0, 0, 1, 1], np.uint64)
    word = np.array([10 << 10 | 1], np.uint64)
    renderer = native.TdcSumRenderer()
    renderer.create(2, calibration, 4, 1, 1, scale)
    assert renderer.render_chunk(word).tolist() == [9.75 * scale]
    renderer.create(2, calibration, 4, 1, 1, scale)
    result = renderer.render_chunk_picosecond_int(word)
    assert result.dtype == np.uint64 and result.tolist() == [picoseconds]


@pytest.mark.parametrize("kind, blur", [("sum", 1), ("sum", 5), ("random", 7), ("random", -1)])
@pytest.mark.parametrize("c, b, scale", [(1, 3, 1.0), (700, 1, 12.5), (2047, 0, 1000.4), (300, 64, -3.0)])
def test_matches_reference_across_chunks_and_methods(kind, blur, c, b, scale):
    rng = np.random.default_rng(abs(blur) * 1000 + c)
    calibration = random_words(rng, 50, c)
    words = random_words(rng, 600, c)
    renderer = RENDERERS[kind]()
    renderer.create(blur, calibration, 40, b, c, scale)
    reference = ReferenceRenderer(kind, blur, calibration, 40, b, c, scale)
    for chunk, method in [(words[:1], "render_chunk"), (words[1:250], "render_chunk_picosecond_int"),
                          (words[250:], "render_chunk")]:
        got = getattr(renderer, method)(chunk)
        expected = getattr(reference, method)(chunk)
        assert got.dtype == expected.dtype and got.shape == chunk.shape
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("kind", RENDERERS)
def test_rendering_is_deterministic_and_shares_one_state(kind):
    rng = np.random.default_rng(3)
    calibration = random_words(rng, 200, 511)
    words = random_words(rng, 3000, 511)

    def fresh():
        renderer = RENDERERS[kind]()
        renderer.create(13, calibration, 200, 17, 511, 25.0)
        return renderer

    whole = fresh().render_chunk(words)
    split = fresh()
    parts = [split.render_chunk(part) for part in np.array_split(words, [1, 2, 1000, 2999])]
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    # Either method advances the state the other one sees.
    mixed = fresh()
    mixed.render_chunk_picosecond_int(words[:1000])
    np.testing.assert_array_equal(mixed.render_chunk(words[1000:]), whole[1000:])
    # The same chunk again lands elsewhere: the state moved on.
    again = fresh()
    assert not np.array_equal(again.render_chunk(words[:100]), again.render_chunk(words[:100]))


def test_random_seeds_give_distinct_streams():
    calibration = np.arange(512, dtype=np.uint64)
    words = np.full(100, 5 << 10 | 3, np.uint64)
    results = []
    for seed in (1, 1, 2):
        renderer = native.TdcStdRndRenderer()
        renderer.create(seed, calibration, 512, 0, 511, 1.0)
        results.append(renderer.render_chunk(words))
    np.testing.assert_array_equal(results[0], results[1])
    assert not np.array_equal(results[0], results[2])


def test_sum_period_one_places_every_event_at_its_upper_edge():
    calibration = np.array([0, 1, 1, 2], np.uint64)
    renderer = native.TdcSumRenderer()
    renderer.create(1, calibration, 4, 0, 2, 1.0)
    words = np.array([7 << 10 | 0, 7 << 10 | 1, 7 << 10 | 2], np.uint64)
    np.testing.assert_array_equal(renderer.render_chunk(words), [7 - 1.0, 7 - 0.75, 7 - 0.25])


def test_output_shapes_and_clamped_picoseconds():
    renderer = native.TdcSumRenderer()
    renderer.create(2, np.array([0, 0, 1, 1], np.uint64), 4, 0, 1, 1000.0)
    words = np.array([[1, 0, 1], [0, 1, 0]], np.uint64)  # coarse 0, fine 0 or 1
    result = renderer.render_chunk(words)
    assert result.shape == (6,) and (result < 0).all()
    renderer.create(2, np.array([0, 0, 1, 1], np.uint64), 4, 0, 1, 1000.0)
    np.testing.assert_array_equal(renderer.render_chunk_picosecond_int(words), np.zeros(6))
    # An out-of-range product saturates instead of wrapping the conversion.
    renderer.create(1, np.array([0], np.uint64), 1, 0, 1, -1e300)
    assert renderer.render_chunk_picosecond_int(np.array([0], np.uint64)).tolist() == [2**64 - 1]


def test_fine_codes_above_maximum_stay_inside_the_histogram():
    # c = 3 gives mask 511: codes 4..511 still pass the mask. They are
    # counted like any other code, so the calibration keeps covering them.
    rng = np.random.default_rng(5)
    calibration = random_words(rng, 64, 511)
    words = random_words(rng, 400, 511)
    renderer = native.TdcSumRenderer()
    renderer.create(3, calibration, 64, 5, 3, 1.0)
    reference = ReferenceRenderer("sum", 3, calibration, 64, 5, 3, 1.0)
    np.testing.assert_array_equal(renderer.render_chunk(words), reference.render_chunk(words))


@pytest.mark.parametrize("kind", RENDERERS)
def test_render_needs_a_renderer_and_words(kind):
    renderer = RENDERERS[kind]()
    for method in (renderer.render_chunk, renderer.render_chunk_picosecond_int):
        with pytest.raises(RuntimeError, match="^TDC renderer is not created$"):
            method(np.array([1], np.uint64))
    renderer.create(3, np.array([1, 2], np.uint64), 2, 1, 511, 1.0)
    with pytest.raises(IndexError):
        renderer.render_chunk(np.array([], np.uint64))


@pytest.mark.parametrize("kind, blur, n, message", [
    ("sum", 1, 0, "at least one code"),
    ("random", 1, 0, "at least one code"),
    ("sum", 1, 5, "n = 5 exceeds the 4 calibration words"),
    ("sum", 0, 4, "Blur period shall be at least 1, got 0"),
    ("sum", -2, 4, "Blur period shall be at least 1, got -2"),
])
def test_failed_create_keeps_the_previous_renderer(kind, blur, n, message):
    calibration = np.array([0, 1, 1, 2], np.uint64)
    words = np.arange(20, dtype=np.uint64) * np.uint64(1025)
    renderer, reference = RENDERERS[kind](), RENDERERS[kind]()
    for r in (renderer, reference):
        r.create(4, calibration, 4, 3, 2, 1.0)
        r.render_chunk(words[:10])
    with pytest.raises(RuntimeError, match=message):
        renderer.create(blur, calibration, n, 1, 2, 1.0)
    np.testing.assert_array_equal(renderer.render_chunk(words[10:]), reference.render_chunk(words[10:]))


def test_argument_conversion_errors():
    renderer = native.TdcSumRenderer()
    with pytest.raises(TypeError):
        renderer.create(2**31, np.array([1], np.uint64), 1, 1, 511, 1.0)
    with pytest.raises(TypeError):
        renderer.create(1, np.array([1], np.uint64), -1, 1, 511, 1.0)
