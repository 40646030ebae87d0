// Our LZO1X decoder and the TLZO container against streams made by the LZO
// library, plus long randomised runs over damaged input. Input and output sit
// right before inaccessible guard pages, so any read past the input or write
// past the output crashes the test instead of passing unnoticed.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "lib/d7/backend/rux/lzo.h"
#include "lib/d7/backend/rux/tlzo.h"
#include "tests/native/rux_test_util.h"

namespace nimbrel::d7::backend::rux {
namespace {

using rux_test::Compress;
using rux_test::MakeTLZO;
using rux_test::PhotonLikeBytes;

// `size` usable bytes that end exactly where a PROT_NONE page begins.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = (size + page - 1) / page * page;
    mapped_length_ = body + page;
    base_ = static_cast<char*>(
        mmap(nullptr, mapped_length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + body, page, PROT_NONE);
    data_ = base_ + body - size;
  }
  GuardedBuffer(const std::string& bytes) : GuardedBuffer(bytes.size()) {
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBuffer() { munmap(base_, mapped_length_); }
  char* data() { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  size_t mapped_length_;
  char* base_;
  char* data_;
};

int Decode(const std::string& stream, size_t capacity, std::string* out) {
  GuardedBuffer in(stream);
  GuardedBuffer destination(capacity);
  size_t length = capacity;
  const int result = DecodeLZO(in.data(), in.size(), destination.data(), &length);
  if (result == kLzoOk) out->assign(destination.data(), length);
  return result;
}

TEST(RuxLzo, DecodesWhatTheLibraryCompresses) {
  std::mt19937 random(11);
  std::vector<std::string> inputs = {"", "a", "abc", std::string(100000, 'z'),
                                     PhotonLikeBytes(1048576, 1)};
  for (size_t size : {5, 17, 240, 300, 4096, 70000}) {
    std::string noise(size, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    inputs.push_back(noise);
    inputs.push_back(PhotonLikeBytes(size, static_cast<uint32_t>(size)));
  }
  for (const std::string& input : inputs) {
    std::string out;
    const std::string compressed = Compress(input);
    ASSERT_EQ(Decode(compressed, input.size(), &out), kLzoOk) << input.size();
    EXPECT_EQ(out, input);
    // Input after the end marker is ignored.
    ASSERT_EQ(Decode(compressed + "junk", input.size() + 10, &out), kLzoOk);
    EXPECT_EQ(out, input);
    if (!input.empty()) {
      // One byte too little room, or the input cut short: a failure.
      EXPECT_EQ(Decode(compressed, input.size() - 1, &out), kLzoError) << input.size();
      EXPECT_NE(Decode(compressed.substr(0, compressed.size() - 1), input.size(), &out), kLzoOk);
    }
  }
}

TEST(RuxLzo, HandWrittenStreams) {
  struct Case {
    const char* what;
    std::string stream;
    int result;
    std::string decoded;
  };
  const Case cases[] = {
      {"literal then end", std::string("\x12x\x11\x00\x00", 5), kLzoOk, "x"},
      {"short match after the initial run", std::string("\x12x\x05\x00\x11\x00\x00", 7), kLzoError,
       ""},
      {"end marker of length 2", std::string("\x12x\x12\x00\x00", 5), kLzoBadEndMarker, ""},
      {"no end marker", std::string("\x12x", 2), kLzoError, ""},
      {"empty", "", kLzoError, ""},
      {"match before any output", std::string("\x40\x00\x11\x00\x00", 5), kLzoError, ""},
      // Literal run "abcd", then 0x60 0x02: a match at distance
      // 1 + ((0x60 >> 2) & 7) + (2 << 3) = 17, before the start of the output.
      {"distance beyond the output",
       std::string("\x01"
                   "abcd"
                   "\x60\x02\x11\x00\x00",
                   10),
       kLzoError, ""},
      // Literal run "abcd" then 0x68: length 4, distance 1 + 2 = 3 -> "bcdb".
      {"short match",
       std::string("\x01"
                   "abcd"
                   "\x68\x00\x11\x00\x00",
                   10),
       kLzoOk, "abcdbcdb"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Decode(c.stream, 64, &out), c.result) << c.what;
    if (c.result == kLzoOk) {
      EXPECT_EQ(out, c.decoded) << c.what;
    }
  }
  std::string out;
  EXPECT_FALSE(DecodeLZO(std::string("\x12x\x05", 3), &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(DecodeLZO(std::string("\x12x\x11\x00\x00", 5), &out));
  EXPECT_EQ(out, "x");
}

TEST(RuxTranspose, PlanesBackToElements) {
  const std::string source = "ABCDEFGHij";
  std::string out(source.size(), '\0');
  Transpose::Backward(source.data(), source.size(), out.data(), 4);
  EXPECT_EQ(out, "ACEGBDFHij");  // 4 planes of 2 bytes, then the tail as it is
  Transpose::Backward(source.data(), source.size(), out.data(), 0);
  EXPECT_EQ(out, source);
  Transpose::Backward(source.data(), source.size(), out.data(), 16);
  EXPECT_EQ(out, source);  // fewer bytes than planes: all tail
}

TEST(RuxTlzo, ChunksAndTheirPlanes) {
  std::string out = "stale";
  ASSERT_EQ(DecodeTLZO(MakeTLZO("", 1000, 4), &out).code, 0);
  EXPECT_TRUE(out.empty());
  // 16384- and 49152-byte chunks use 16 planes even when the header says 4;
  // a 1000-byte chunk uses the header's 4.
  for (size_t chunk : {16384, 49152, 1000}) {
    const std::string data = PhotonLikeBytes(65536, static_cast<uint32_t>(chunk));
    ASSERT_EQ(DecodeTLZO(MakeTLZO(data, chunk, 4), &out).code, 0) << chunk;
    EXPECT_EQ(out, data) << chunk;
  }
}

TEST(RuxTlzo, RefusesMoreThanTheCallerCanHold) {
  const std::string data = PhotonLikeBytes(3000, 7);
  const std::string container = MakeTLZO(data, 1000, 4);
  std::string out;
  ASSERT_EQ(DecodeTLZO(container, &out, 3000).code, 0);
  EXPECT_EQ(out, data);
  out = "untouched";
  EXPECT_EQ(DecodeTLZO(container, &out, 2999).code, -1);
  EXPECT_EQ(out, "untouched");  // refused from the chunk headers, before any decoding
}

TEST(RuxTlzo, DamagedContainers) {
  const std::string good = MakeTLZO(PhotonLikeBytes(5000, 3), 2000, 4);
  std::string more_chunks = good;
  more_chunks[4] = 9;  // 9 chunks announced, 3 present
  std::string long_chunk = good;
  long_chunk[8 + 2] = static_cast<char>(0xff);  // first chunk claims more bytes than there are
  std::string wrong_length = good;
  wrong_length[8] = 1;  // decoded length no longer matches the stream
  // 65535 empty chunks that each claim 65535 decoded bytes (4 GiB in all).
  std::string claims_gigabytes("TLZO\xff\xff\x04\x00", 8);
  for (int k = 0; k < 65535; ++k) claims_gigabytes += std::string("\xff\xff\x00\x00", 4);
  const std::string cases[] = {
      "",           "TLZO",          good.substr(0, good.size() - 3), more_chunks, long_chunk,
      wrong_length, claims_gigabytes};
  for (const std::string& container : cases) {
    std::string out;
    const StoreResult result = DecodeTLZO(container, &out);
    EXPECT_EQ(result.code, -1) << container.size();
    EXPECT_STREQ(result.message, "LZO decode error");
  }
}

// Randomised damage: flipped, inserted, removed and overwritten bytes in
// valid streams, and pure noise. Nothing may crash or touch the guard pages;
// every result must be one of the decoder's codes.
TEST(RuxFuzz, LzoDecoderSurvivesDamagedStreams) {
  std::mt19937 random(20261216);
  std::vector<std::string> seeds;
  for (size_t size : {1, 20, 300, 5000, 40000})
    seeds.push_back(Compress(PhotonLikeBytes(size, static_cast<uint32_t>(size))));
  for (int round = 0; round < 200000; ++round) {
    std::string stream;
    if (round % 10 == 0) {
      stream.resize(random() % 64);
      for (char& c : stream) c = static_cast<char>(random());
    } else {
      stream = seeds[random() % seeds.size()];
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits && !stream.empty(); ++e) {
        const size_t at = random() % stream.size();
        switch (random() % 4) {
          case 0:
            stream[at] = static_cast<char>(stream[at] ^ (1 << (random() % 8)));
            break;
          case 1:
            stream[at] = static_cast<char>(random());
            break;
          case 2:
            stream.erase(at, 1 + random() % 8);
            break;
          case 3:
            stream.insert(at, 1, static_cast<char>(random()));
            break;
        }
      }
    }
    const size_t capacity = random() % 2 ? random() % 256 : 50000;
    std::string out;
    const int result = Decode(stream, capacity, &out);
    ASSERT_TRUE(result == kLzoOk || result == kLzoError || result == kLzoBadEndMarker);
    if (result == kLzoOk) {
      ASSERT_LE(out.size(), capacity);
    }
  }
}

TEST(RuxFuzz, TlzoDecoderSurvivesDamagedContainers) {
  std::mt19937 random(1216);
  const std::string seed = MakeTLZO(PhotonLikeBytes(70000, 9), 16384, 4);
  for (int round = 0; round < 20000; ++round) {
    std::string container = seed;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // Headers are the interesting part: aim half of the edits at them.
      const size_t at = random() % 2 ? random() % 16 : random() % container.size();
      if (at < container.size()) container[at] = static_cast<char>(random());
    }
    if (random() % 4 == 0) container.resize(random() % container.size());
    GuardedBuffer guarded(container);
    std::string out;
    const StoreResult result = DecodeTLZO(std::string(guarded.data(), guarded.size()), &out);
    ASSERT_TRUE(result.code == 0 || result.code == -1);
  }
}

}  // namespace
}  // namespace nimbrel::d7::backend::rux
