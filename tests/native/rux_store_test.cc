// The legacy store: opening and version detection, the version-2 key-value
// table with its shuffle and compression, and the paged stream rules.
#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "lib/d7/backend/rux/byte_shuffle.h"
#include "lib/d7/backend/rux/database.h"
#include "lib/d7/backend/rux/file_v2.h"
#include "lib/d7/backend/rux/interfaces.h"
#include "lib/d7/backend/rux/sqlite3_backend.h"
#include "tests/native/rux_test_util.h"

namespace nimbrel::d7::backend::rux {
namespace {

using rux_test::PhotonLikeBytes;
using rux_test::Sql;
using rux_test::TempDir;

// Checks the version-2 store end to end: values and streams are written through the IFile and
// IStream interfaces, the file is reopened with OpenRead, and the result is compared both through
// those interfaces and against the raw rows of rux_backend. StoredValue bypasses the store and
// reads one raw blob by its MakeKey(space, id) integer, so tests can check how values are laid out
// and compressed. The damage tests overwrite rows with Sql, then reopen, and expect a failing code
// at the first call that has to decode the damaged row. Failures here use EXPECT, so the caller
// may get a null file back.
std::unique_ptr<IFile> Create(const std::string& path) {
  std::unique_ptr<IFile> file;
  EXPECT_EQ(OpenImpl(path, &file, OpenMode::kCreateNew).code, 0);
  return file;
}

// A failed open is only recorded as an EXPECT failure, so the test carries on with whatever
// pointer the call left in `stream`.
std::unique_ptr<IStream> OpenStream(IFile* file, const std::string& name) {
  std::unique_ptr<IStream> stream;
  EXPECT_EQ(file->Open(name, &stream).code, 0);
  return stream;
}

// The buffer is sized from Length() and the position is reset to 0 first, because after writes or
// seeks the stream may sit anywhere; the read must return every byte in one call.
std::string ReadAll(IStream* stream) {
  std::string out(static_cast<size_t>(stream->Length()), '\0');
  stream->Seek(0, SeekOrigin::kBegin);
  EXPECT_EQ(stream->Read(out.data(), static_cast<int32_t>(out.size())),
            static_cast<int32_t>(out.size()));
  return out;
}

// The names are copied out and sorted so that comparisons do not depend on the order GetKeys or
// GetStreams hand them back in.
std::vector<std::string> Names(const std::vector<const std::string*>& pointers) {
  std::vector<std::string> names;
  for (const std::string* name : pointers) names.push_back(*name);
  std::sort(names.begin(), names.end());
  return names;
}

// The stored (snappy-compressed) bytes of one raw key.
std::string StoredValue(const std::string& path, int64_t key) {
  // Reads the stored blob straight from the table without the store's decoding. It expects exactly
  // one matching row, and a missing key shows up as a failed Step expectation.
  Database database;
  EXPECT_TRUE(database.Open(path, true).ok());
  Statement select;
  EXPECT_TRUE(database.Prepare("SELECT value FROM rux_backend WHERE key == ?1", &select).ok());
  select.Bind(1, key);
  EXPECT_EQ(select.Step().code, kStoreRow);
  return select.ValueBlob(0);
}

// Builds the expected shuffle by hand. Each full 16384-byte block is 2048 elements of 8 bytes, and
// byte r of element c moves to r * 2048 + c. Bytes after the last full block stay in place, so
// lengths 0 and 100 come back unchanged, and 16385 has one block plus a 1-byte tail.
TEST(RuxShuffle, MatchesTheElementToPlaneRule) {
  for (size_t length : {0, 100, 16383, 16384, 16385, 3 * 16384 + 77}) {
    const std::string value = PhotonLikeBytes(length, 7);
    std::string shuffled(length, '\0');
    ShuffleBytes(value.data(), length, shuffled.data());
    std::string expected = value;
    // Example: in block 0, c = 1 and r = 0 gives expected[1] = value[8], while c = 0 and r = 1
    // gives expected[2048] = value[1].
    for (size_t block = 0; block + 16384 <= length; block += 16384)
      for (size_t c = 0; c < 2048; ++c)
        for (size_t r = 0; r < 8; ++r) expected[block + r * 2048 + c] = value[block + 8 * c + r];
    EXPECT_EQ(shuffled, expected) << length;
    std::string back(length, '\0');
    UnshuffleBytes(shuffled.data(), length, back.data());
    EXPECT_EQ(back, value) << length;
  }
}

// Each failing open has its own code: -3 for a missing file, -1 for a file that is not a usable
// database, -2 for kCreateNew on an existing path, and -4 for a path whose directory does not
// exist.
TEST(RuxStore, OpenFailures) {
  TempDir dir;
  std::unique_ptr<IFile> file;
  StoreResult result = OpenRead(dir.File("missing.rux"), &file);
  EXPECT_EQ(result.code, -3);
  EXPECT_STREQ(result.message, "File not found");

  const std::string text = dir.File("text.rux");
  std::ofstream(text) << "this is not a database, just some text that is long enough";
  result = OpenRead(text, &file);
  EXPECT_EQ(result.code, -1);  // the version-0 queries cannot be prepared
  // A failed open leaves the out pointer null.
  EXPECT_EQ(file, nullptr);

  result = OpenImpl(text, &file, OpenMode::kCreateNew);
  EXPECT_EQ(result.code, -2);
  EXPECT_STREQ(result.message, "File already exists");

  result = OpenImpl(dir.File("no/such/dir.rux"), &file, OpenMode::kReadWrite);
  EXPECT_EQ(result.code, -4);
  EXPECT_STREQ(result.message, "Invalid file");
}

// Ids are handed out in the order keys are first put. Putting "a" again reuses id 1, and "c" takes
// id 3 even though it is deleted later. Both Delete and Get return -6 for a key that is not there.
TEST(RuxStore, KeyValuesAllocateIdsAndSurviveReopening) {
  TempDir dir;
  const std::string path = dir.File("kv.rux");
  {
    auto file = Create(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Put("a", "alpha").code, 0);
    EXPECT_EQ(file->Put("b", std::string("be\0ta", 5)).code, 0);
    EXPECT_EQ(file->Put("a", "again").code, 0);  // same id, new value
    EXPECT_EQ(file->Put("c", "").code, 0);
    EXPECT_EQ(file->Delete("c").code, 0);
    EXPECT_EQ(file->Delete("never").code, -6);
    std::string value;
    EXPECT_EQ(file->Get("never", &value).code, -6);
  }
  std::unique_ptr<IFile> file;
  ASSERT_EQ(OpenRead(path, &file).code, 0);
  std::string value;
  EXPECT_EQ(file->Get("a", &value).code, 0);
  EXPECT_EQ(value, "again");
  EXPECT_EQ(file->Get("b", &value).code, 0);
  EXPECT_EQ(value, std::string("be\0ta", 5));
  EXPECT_EQ(file->Get("c", &value).code, -6);
  std::vector<const std::string*> keys;
  ASSERT_EQ(file->GetKeys(&keys).code, 0);
  EXPECT_EQ(Names(keys), (std::vector<std::string>{"a", "b"}));
  // Ids: a = 1, b = 2, c was 3; names in space 1, values in space 2.
  std::string name;
  // Key space 1 holds names, so id 2 must decode to "b". Decode is needed because the name is
  // stored compressed, not as plain text.
  ASSERT_TRUE(SQLite3Backend::Decode(StoredValue(path, MakeKey(1, 2)), &name).ok());
  EXPECT_EQ(name, "b");
  // A read-only file cannot take new entries.
  EXPECT_LT(file->Put("d", "x").code, 0);
}

// Values live in key space 2 under ids 1 and 2. The 100-byte value has no full 16384-byte block,
// so snappy alone restores it exactly; the 16385-byte value has one shuffled block and a 1-byte
// tail.
TEST(RuxStore, ValuesAreShuffledByWholeBlocksThenCompressed) {
  TempDir dir;
  const std::string path = dir.File("shuffle.rux");
  const std::string small = PhotonLikeBytes(100, 1);
  const std::string odd = PhotonLikeBytes(16385, 2);
  {
    auto file = Create(path);
    ASSERT_EQ(file->Put("small", small).code, 0);
    ASSERT_EQ(file->Put("odd", odd).code, 0);
  }
  std::string raw;
  // StoredValue is called twice here, and each call opens the database again.
  ASSERT_TRUE(snappy::Uncompress(StoredValue(path, MakeKey(2, 1)).data(),
                                 StoredValue(path, MakeKey(2, 1)).size(), &raw));
  EXPECT_EQ(raw, small);
  const std::string stored = StoredValue(path, MakeKey(2, 2));
  ASSERT_TRUE(snappy::Uncompress(stored.data(), stored.size(), &raw));
  ASSERT_EQ(raw.size(), 16385u);
  EXPECT_EQ(raw[1], odd[8]);          // byte 0 of element 1 is in plane 0
  EXPECT_EQ(raw[2048], odd[1]);       // byte 1 of element 0 starts plane 1
  EXPECT_EQ(raw[16384], odd[16384]);  // the tail is kept as it is
}

// Opening still succeeds with a damaged value because values are decoded only on Get, which then
// returns -8.
TEST(RuxStore, DamagedValuesAreRefused) {
  TempDir dir;
  const std::string path = dir.File("damaged.rux");
  {
    auto file = Create(path);
    ASSERT_EQ(file->Put("k", PhotonLikeBytes(5000, 3)).code, 0);
  }
  const std::string stored = StoredValue(path, MakeKey(2, 1));
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string huge_length = "\xff\xff\xff\xff\x0f";  // claims 4 GiB
  const Case cases[] = {
      {"truncated", stored.substr(0, stored.size() / 2)},
      {"empty", ""},
      {"length beyond any expansion", huge_length + "abc"},
      {"garbage", std::string(50, '\x7f')},
  };
  // All cases damage the same row of the one file; each case overwrites what the previous one
  // left.
  for (const Case& c : cases) {
    {
      Sql sql(path);
      sql.Run("UPDATE rux_backend SET value = ?1 WHERE key == ?2", {c.bytes, MakeKey(2, 1)});
    }
    std::unique_ptr<IFile> file;
    ASSERT_EQ(OpenRead(path, &file).code, 0) << c.what;
    std::string value;
    EXPECT_EQ(file->Get("k", &value).code, -8) << c.what;
  }
  // A damaged name stops the open.
  {
    Sql sql(path);
    sql.Run("UPDATE rux_backend SET value = ?1 WHERE key == ?2",
            {std::string("\x05"), MakeKey(1, 1)});
  }
  std::unique_ptr<IFile> file;
  // Unlike values, names are decoded while opening, so one bad name makes OpenRead fail with -8
  // and leaves no file.
  EXPECT_EQ(OpenRead(path, &file).code, -8);
  EXPECT_EQ(file, nullptr);
}

// Version-1 tables sit beside rux_backend here. The dynamic_cast shows that rux_backend alone
// decides that the version-2 implementation is used.
TEST(RuxStore, TheBackendTableMeansVersionTwoEvenBesideOlderTables) {
  TempDir dir;
  const std::string path = dir.File("mixed.rux");
  {
    Sql sql(path);
    sql.Exec("CREATE TABLE rux_lists_data(id INTEGER PRIMARY KEY, list_id INTEGER, data BLOB)");
    sql.Exec("CREATE TABLE rux_kv(key BLOB, value BLOB)");
    sql.Exec("CREATE TABLE rux_backend(key INTEGER PRIMARY KEY,value BLOB)");
  }
  std::unique_ptr<IFile> file;
  ASSERT_EQ(OpenRead(path, &file).code, 0);
  EXPECT_NE(dynamic_cast<FileV2*>(file.get()), nullptr);
}

TEST(RuxStream, PagesSeeksAndReadsAcrossBoundaries) {
  TempDir dir;
  const std::string path = dir.File("stream.rux");
  const std::string data = PhotonLikeBytes(600000, 4);
  {
    auto file = Create(path);
    auto stream = OpenStream(file.get(), "/photons/x.int16");
    // Uneven pieces so that writes straddle the page boundaries.
    for (size_t at = 0; at < data.size(); at += 70001) {
      const size_t n = std::min<size_t>(70001, data.size() - at);
      ASSERT_EQ(stream->Write(data.data() + at, static_cast<int32_t>(n)), static_cast<int32_t>(n));
    }
    EXPECT_EQ(stream->Length(), 600000);
  }
  std::unique_ptr<IFile> file;
  ASSERT_EQ(OpenRead(path, &file).code, 0);
  std::vector<const std::string*> streams;
  file->GetStreams(&streams);
  EXPECT_EQ(Names(streams), (std::vector<std::string>{"/photons/x.int16"}));
  // Pages 0 and 1 are full, page 2 holds the rest.
  std::string page;
  // The pages are 262144 bytes, so page 2 of stream key space 101 holds 600000 - 2 * 262144 =
  // 75712 bytes.
  EXPECT_EQ(SQLite3Backend::Decode(StoredValue(path, MakeKey(101, 2)), &page).code, 0);
  EXPECT_EQ(page.size(), 75712u);

  auto stream = OpenStream(file.get(), "/photons/x.int16");
  EXPECT_EQ(stream->Length(), 600000);
  EXPECT_EQ(ReadAll(stream.get()), data);
  EXPECT_EQ(stream->Seek(300000, SeekOrigin::kBegin), 300000);
  char bytes[8];
  EXPECT_EQ(stream->Read(bytes, 8), 8);
  EXPECT_EQ(std::string(bytes, 8), data.substr(300000, 8));
  // kEnd counts back from the end: 600000 - 10 = 599990.
  EXPECT_EQ(stream->Seek(10, SeekOrigin::kEnd), 599990);
  EXPECT_EQ(stream->Read(bytes, 8), 8);
  EXPECT_EQ(stream->Read(bytes, 8), 2);  // short at the end
  EXPECT_EQ(stream->Seek(-5, SeekOrigin::kCurrent), 599995);
  // Seeks are clamped into 0 to Length(): -1 from the start gives 0, and 1 << 30 gives 600000.
  EXPECT_EQ(stream->Seek(-1, SeekOrigin::kBegin), 0);
  EXPECT_EQ(stream->Seek(1 << 30, SeekOrigin::kBegin), 600000);
  // Reading across the boundary of pages 0 and 1.
  stream->Seek(262140, SeekOrigin::kBegin);
  EXPECT_EQ(stream->Read(bytes, 8), 8);
  EXPECT_EQ(std::string(bytes, 8), data.substr(262140, 8));
}

// Writes 10 bytes inside page 0 at 262100, which must leave the length at 524288. Then 4 bytes at
// the end, after exactly two full pages, which must start a third page.
TEST(RuxStream, OverwritesKeepTheRestAndFullPagesEndCleanly) {
  TempDir dir;
  const std::string path = dir.File("overwrite.rux");
  std::string data = PhotonLikeBytes(2 * 262144, 5);  // exactly two full pages
  auto file = Create(path);
  {
    auto stream = OpenStream(file.get(), "s");
    ASSERT_EQ(stream->Write(data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    EXPECT_EQ(stream->Seek(0, SeekOrigin::kEnd), 2 * 262144);
    EXPECT_EQ(stream->Seek(262100, SeekOrigin::kBegin), 262100);
    ASSERT_EQ(stream->Write("0123456789", 10), 10);
    data.replace(262100, 10, "0123456789");
    EXPECT_EQ(stream->Length(), 2 * 262144);
    stream->Seek(0, SeekOrigin::kEnd);
    ASSERT_EQ(stream->Write("tail", 4), 4);
    data += "tail";
    EXPECT_TRUE(stream->Flush().ok());
  }
  // The stream is reopened on the same file handle, so Flush must have made the data visible to a
  // new stream object.
  auto stream = OpenStream(file.get(), "s");
  EXPECT_EQ(stream->Length(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(ReadAll(stream.get()), data);
  // A second stream gets its own key space.
  auto other = OpenStream(file.get(), "t");
  EXPECT_EQ(other->Length(), 0);
  char byte;
  EXPECT_EQ(other->Read(&byte, 1), 0);
  // An empty stream clamps any seek to its length of 0.
  EXPECT_EQ(other->Seek(5, SeekOrigin::kBegin), 0);
}

TEST(RuxStream, BogusPagesFailTheOpen) {
  TempDir dir;
  const std::string path = dir.File("pages.rux");
  {
    auto file = Create(path);
    auto stream = OpenStream(file.get(), "s");
    // 300000 bytes makes one full page of 262144 and a second page of 37856.
    const std::string data = PhotonLikeBytes(300000, 6);
    stream->Write(data.data(), static_cast<int32_t>(data.size()));
  }
  struct Case {
    const char* what;
    std::string sql;
  };
  const Case cases[] = {
      // The first page no longer holds a full page: positions would be wrong.
      {"short inner page",
       "UPDATE rux_backend SET value = (SELECT value FROM rux_backend WHERE key == " +
           std::to_string(MakeKey(101, 1)) + ") WHERE key == " + std::to_string(MakeKey(101, 0))},
      // A gap in the page numbers: the last page is not where the count says.
      {"gap", "UPDATE rux_backend SET key = " + std::to_string(MakeKey(101, 7)) +
                  " WHERE key == " + std::to_string(MakeKey(101, 1))},
  };
  // Each case damages its own copy of the file, so the two kinds of damage never mix.
  for (const Case& c : cases) {
    TempDir copy_dir;
    const std::string copy = copy_dir.File("copy.rux");
    std::system(("cp '" + path + "' '" + copy + "'").c_str());
    Sql(copy).Exec(c.sql);
    std::unique_ptr<IFile> file;
    // OpenRead still succeeds because pages are checked only when the stream is opened, which
    // fails with -4 and leaves the stream null.
    ASSERT_EQ(OpenRead(copy, &file).code, 0);
    std::unique_ptr<IStream> stream;
    EXPECT_EQ(file->Open("s", &stream).code, -4) << c.what;
    EXPECT_EQ(stream, nullptr);
  }
}

}  // namespace
}  // namespace nimbrel::d7::backend::rux
