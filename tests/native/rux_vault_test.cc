// Legacy photon files of all three layouts read through the Vault interface.
#include "lib/d7/backend/rux/rux_vault.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "lib/d7/backend/rux/interfaces.h"
#include "lib/d7/vault.h"
#include "tests/native/rux_test_util.h"

namespace nimbrel::d7::backend::rux {
namespace {

using base::TypeId;
using rux_test::TempDir;
using rux_test::Utf16;

// Copies the vector's elements out as raw bytes in host byte order, so n values of T become n *
// sizeof(T) bytes, the form in which streams are written.
template <typename T>
std::string Bytes(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// Gives the raw host-order bytes of one value; for example, Bytes<int32_t>(12) yields 4 bytes. The
// fixed-width metadata values are built this way.
template <typename T>
std::string Bytes(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Computes start + step * i in T for each index, so values wrap at T's width.
// Ramp<uint16_t>(300000, 7) wraps past 65535, and Ramp<uint32_t>(n, 0x10001, 0x12345) gives
// 0x12345, 0x22346, and so on.
template <typename T>
std::vector<T> Ramp(size_t n, T step, T start = 0) {
  std::vector<T> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<T>(start + step * static_cast<T>(i));
  return values;
}

// Builds sixteen bytes counting up from 0x00 to 0x0F. Its expected text in kAttributeTexts shows
// the first three groups in reversed byte order (03020100-0504-0706) and the last eight bytes in
// stored order.
std::string Guid() {
  std::string guid;
  for (int i = 0; i < 16; ++i) guid.push_back(static_cast<char>(i));
  return guid;
}

// Every metadata key the vault knows, with stored values whose text forms
// are checked below, plus one key outside the table.
std::vector<std::pair<std::string, std::string>> Metadata() {
  // Pairs are written in this order, so an entry a caller appends later under the same key is
  // written last.
  return {
      {"/rux/created", Bytes<int64_t>(638397614456780000)},
      {"/rux/guid", Guid()},
      {"/photons/Comment", "first light {0}"},
      {"/photons/DetectorGuid", Guid()},
      {"/photons/IsNewFile", Bytes<int32_t>(1)},
      {"/photons/PositionBits", Bytes<int32_t>(12)},
      {"/photons/TacBias", Bytes<int32_t>(-3)},
      {"/photons/TacBits", Bytes<int32_t>(10)},
      {"/photons/TacChannel", Bytes<double>(1.5)},
      {"/photons/TimerFrequency", Bytes<int64_t>(80000000)},
      {"/site/operator", "ana"},
  };
}

// Three stored keys appear under other names: /rux/created as Created, /rux/guid as FileGuid and
// /photons/Comment as Comment. Every other key keeps its stored name. The 64-bit value under
// /rux/created reads back as a date with milliseconds.
const std::map<std::string, std::string> kAttributeTexts = {
    {"Created", "2024-01-02 03:04:05.678"},
    {"FileGuid", "{03020100-0504-0706-0809-0A0B0C0D0E0F}"},
    {"Comment", "first light {0}"},
    {"/photons/DetectorGuid", "{03020100-0504-0706-0809-0A0B0C0D0E0F}"},
    {"/photons/IsNewFile", "1"},
    {"/photons/PositionBits", "12"},
    {"/photons/TacBias", "-3"},
    {"/photons/TacBits", "10"},
    {"/photons/TacChannel", "1.5"},
    {"/photons/TimerFrequency", "80000000"},
    {"/site/operator", "ana"},
};

// 300000 uint16 values make 600000 bytes. At 262144 bytes a page (the boundary used below), they
// fill two pages and part of a third.
constexpr size_t kPhotons = 300000;  // x spans three version-2 pages

// Holds the values written to each stream and compared with what the vault reads back; every
// default-constructed instance holds the same data.
struct Streams {
  std::vector<uint16_t> x = Ramp<uint16_t>(kPhotons, 7);
  std::vector<uint32_t> y = Ramp<uint32_t>(kPhotons, 0x10001, 0x12345);  // narrowed
  // Three values per photon, read back as a rank-2 dataset of shape {kPhotons, 3}.
  std::vector<uint16_t> q = Ramp<uint16_t>(3 * kPhotons, 1);
  // Steps of 2^40 need all 64 bits, so no narrowing can pass unnoticed here.
  std::vector<uint64_t> aat = Ramp<uint64_t>(1000, uint64_t{1} << 40);
  std::vector<double> temperature = {21.5, 21.75, 22.0};
};

// A version-2 file made with the store's own write operations.
void WriteV2(const std::string& path, const Streams& s,
             const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::unique_ptr<IFile> file;
  ASSERT_EQ(OpenImpl(path, &file, OpenMode::kCreateNew).code, 0);
  // An ASSERT inside a void helper only returns from the helper, so callers go on after a failed
  // write and fail on their own checks.
  for (const auto& [key, value] : metadata) ASSERT_TRUE(file->Put(key, value).ok());
  // The suffix after the last dot names the stored element type; the vault drops it to form the
  // dataset name, for example /photons/x.int16 becomes /photons/x.
  const std::pair<const char*, std::string> streams[] = {
      {"/photons/x.int16", Bytes(s.x)},
      {"/photons/y.int32", Bytes(s.y)},
      {"/photons/q.int16", Bytes(s.q)},
      {"/photons/aat.int64", Bytes(s.aat)},
      {"/status/temperature.double", Bytes(s.temperature)},
  };
  for (const auto& [name, bytes] : streams) {
    std::unique_ptr<IStream> stream;
    ASSERT_EQ(file->Open(name, &stream).code, 0);
    // Each stream gets one Write call, whose result must equal the byte count. The int32_t size
    // limits this helper to streams below 2 GiB.
    ASSERT_EQ(stream->Write(bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
  }
}

// An empty backend lets Open choose one itself. A failed open is reported as a test failure and
// yields a null vault, which callers then ASSERT against.
std::unique_ptr<Vault> OpenVault(const std::string& path, const std::string& backend = "") {
  OpenOptions options;
  options.backend = backend;
  std::unique_ptr<Vault> vault;
  const Status status = Open(path, options, &vault);
  EXPECT_TRUE(status.ok()) << status.message();
  return vault;
}

// Forces the rux backend so that its own error message is returned, and checks that a failed open
// leaves no vault behind.
Status OpenFailure(const std::string& path) {
  OpenOptions options;
  options.backend = "rux";
  std::unique_ptr<Vault> vault;
  const Status status = Open(path, options, &vault);
  EXPECT_EQ(vault, nullptr);
  return status;
}

// Read counts records, not values, so the buffer holds count * per_record values. For q, with 3
// values per record, 50 records fill 150 values.
template <typename T>
std::vector<T> ReadRecords(Vault* vault, const std::string& name, uint64_t offset, size_t count,
                           size_t per_record = 1) {
  std::vector<T> out(count * per_record);
  const Status status = vault->Read(name, offset, count, out.data());
  EXPECT_TRUE(status.ok()) << name << ": " << status.message();
  return out;
}

// Returns the expected values [from, from + count). There is no bounds check, so from + count must
// not pass the end.
template <typename T>
std::vector<T> Slice(const std::vector<T>& values, size_t from, size_t count) {
  return std::vector<T>(values.begin() + static_cast<ptrdiff_t>(from),
                        values.begin() + static_cast<ptrdiff_t>(from + count));
}

// Unused trailing dimensions are 0, so a rank-1 dataset of n records has shape {n, 0, 0}.
void ExpectShape(const Vault& vault, const std::string& name, TypeId type, uint64_t rank,
                 std::array<uint64_t, 3> shape) {
  const DatasetInfo info = vault.dataset_info(name);
  EXPECT_EQ(info.type, type) << name;
  EXPECT_EQ(info.rank, rank) << name;
  EXPECT_EQ(info.shape, shape) << name;
}

TEST(RuxVault, VersionTwoDatasetsAndAttributes) {
  TempDir dir;
  const std::string path = dir.File("run.rux");
  const Streams s;
  WriteV2(path, s, Metadata());
  // Automatic selection and an explicit "rux" must open a version-2 file the same way.
  for (const std::string backend : {"", "rux"}) {
    auto vault = OpenVault(path, backend);
    ASSERT_TRUE(vault);
    EXPECT_EQ(vault->backend(), "rux");
    ExpectShape(*vault, "/photons/x", TypeId::UINT16, 1, {kPhotons, 0, 0});
    // y is stored as int32 but reported as UINT16, because the vault narrows it to 16 bits.
    ExpectShape(*vault, "/photons/y", TypeId::UINT16, 1, {kPhotons, 0, 0});
    ExpectShape(*vault, "/photons/q", TypeId::UINT16, 2, {kPhotons, 3, 0});
    ExpectShape(*vault, "/photons/aat", TypeId::UINT64, 1, {1000, 0, 0});
    ExpectShape(*vault, "/status/temperature", TypeId::FLOAT64, 1, {3, 0, 0});
    // There are five streams and so five datasets; metadata keys never count as datasets.
    EXPECT_EQ(vault->datasets().size(), 5u);

    EXPECT_EQ(ReadRecords<uint16_t>(vault.get(), "/photons/x", 0, kPhotons), s.x);
    // Across the boundary of pages 0 and 1 (byte 262144 = record 131072).
    EXPECT_EQ(ReadRecords<uint16_t>(vault.get(), "/photons/x", 131000, 200),
              Slice(s.x, 131000, 200));
    // Narrowed: the low 16 bits of each stored 32-bit value (0x00012345 -> 0x2345).
    const auto y = ReadRecords<uint16_t>(vault.get(), "/photons/y", 65530, 20000);
    // The read starts at int32 record 65530, which is byte 262120. Record 65536 begins at byte
    // 262144, so this read crosses the first page boundary of the y stream.
    EXPECT_EQ(y[0], static_cast<uint16_t>(s.y[65530]));
    EXPECT_EQ(ReadRecords<uint16_t>(vault.get(), "/photons/y", 0, 1)[0], 0x2345);
    for (size_t i = 0; i < y.size(); ++i)
      ASSERT_EQ(y[i], static_cast<uint16_t>(s.y[65530 + i])) << i;
    // Record 100 of q starts at value 300, since each record holds 3 values.
    EXPECT_EQ(ReadRecords<uint16_t>(vault.get(), "/photons/q", 100, 50, 3), Slice(s.q, 300, 150));
    EXPECT_EQ(ReadRecords<uint64_t>(vault.get(), "/photons/aat", 0, 1000), s.aat);
    EXPECT_EQ(ReadRecords<double>(vault.get(), "/status/temperature", 1, 2),
              Slice(s.temperature, 1, 2));

    // A set ignores order. Its size equal to the table's eleven entries shows that the raw /rux
    // keys and /photons/Comment are not also listed under their stored names.
    std::set<std::string> names(vault->attribute_names().begin(), vault->attribute_names().end());
    EXPECT_EQ(names.size(), kAttributeTexts.size());
    // Each name gives its text form: integers in decimal, 1.5 for the double, the GUID in braces,
    // and the untabled /site/operator as its raw string.
    for (const auto& [name, text] : kAttributeTexts) {
      EXPECT_EQ(names.count(name), 1u) << name;
      std::string value;
      const Status status = vault->attribute(name, &value);
      EXPECT_TRUE(status.ok()) << name << ": " << status.message();
      EXPECT_EQ(value, text) << name;
    }
  }
}

TEST(RuxVault, ReadAndAttributeFailures) {
  TempDir dir;
  const std::string path = dir.File("run.rux");
  auto metadata = Metadata();
  // Appended after the original TacBits entry, so this 2-byte value is written last.
  metadata.push_back({"/photons/TacBits", std::string("\x01\x02", 2)});  // replaces: too short
  WriteV2(path, Streams(), metadata);
  auto vault = OpenVault(path, "rux");
  ASSERT_TRUE(vault);
  // Large enough for the biggest request below, kPhotons + 1 values, and for the 100000-value read
  // at the end.
  std::vector<uint16_t> out(kPhotons + 10);
  struct Case {
    const char* name;
    uint64_t offset;
    size_t count;
    const char* message;
  };
  // Each case asks for more than exists. The first overshoots the end by 10 records, the second
  // uses an all-ones offset that would wrap to a small end if 2 were added, and the third asks for
  // one record more than the total.
  const Case cases[] = {
      {"/photons/x", kPhotons - 10, 20, "Too many events requested"},
      {"/photons/x", ~uint64_t{0}, 2, "Too many events requested"},
      {"/photons/x", 0, kPhotons + 1, "Too many events requested"},
      {"/photons/nothing", 0, 1, "No dataset '/photons/nothing'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vault->Read(c.name, c.offset, c.count, out.data()).message(), c.message) << c.name;
  std::string value;
  // An unknown name fails with "Cannot get attribute" followed by the name.
  EXPECT_EQ(vault->attribute("Nothing", &value).message(), "Cannot get attribute Nothing");
  // A table key is listed under its attribute name only.
  EXPECT_EQ(vault->attribute("/rux/created", &value).message(),
            "Cannot get attribute /rux/created");
  // A fixed-width attribute checks its stored size: TacBits needs 4 bytes but now holds 2.
  EXPECT_EQ(vault->attribute("/photons/TacBits", &value).message(),
            "Attribute /photons/TacBits holds 2 bytes, 4 needed");
  // Writing is not for this backend.
  EXPECT_EQ(vault->set_attribute("a", "b").code(), StatusCode::Unimplemented);
  // Append is refused with Unimplemented, just like set_attribute.
  EXPECT_EQ(vault->Append("/photons/x", 1, out.data()).code(), StatusCode::Unimplemented);

  // A page damaged after the open: the read stops with an error.
  {
    // Opens the file's database directly. The inner scope closes it before the vault reads again.
    rux_test::Sql sql(path);
    // Replaces the value of the rux_backend row keyed (101 << 42) | 1 with seven bytes of text, so
    // that stored data can no longer be decoded.
    sql.Run("UPDATE rux_backend SET value = ?1 WHERE key == ?2",
            {std::string("garbage"), int64_t{(int64_t{101} << 42) | 1}});
  }
  // Records 100000 to 199999 are bytes 200000 to 399999, across the boundary at byte 262144. The
  // whole read fails rather than returning part of the data.
  const Status status = vault->Read("/photons/x", 100000, 100000, out.data());
  EXPECT_EQ(status.message(), "Incomplete read");
}

TEST(RuxVault, OpenFailures) {
  TempDir dir;
  const std::string text = dir.File("notes {0}.txt");
  // This file holds plain text, not a database. The braces in its name check that the path appears
  // in the message literally.
  std::ofstream(text) << "not a database at all, not even close, but long enough";
  EXPECT_EQ(OpenFailure(text).message(), "Cannot open Rux File " + text);
  EXPECT_EQ(OpenFailure(dir.File("missing.rux")).message(),
            "No such file '" + dir.File("missing.rux") + "'");

  const std::string unknown = dir.File("unknown.rux");
  {
    std::unique_ptr<IFile> file;
    // Creates a store with one empty stream, z, that no dataset mapping knows.
    ASSERT_EQ(OpenImpl(unknown, &file, OpenMode::kCreateNew).code, 0);
    std::unique_ptr<IStream> stream;
    ASSERT_EQ(file->Open("/photons/z.int16", &stream).code, 0);
  }
  // With rux forced, the error names the stream it cannot map.
  EXPECT_EQ(OpenFailure(unknown).message(), "Unknown stream name /photons/z.int16");
  // Not served by any backend when chosen automatically.
  std::unique_ptr<Vault> vault;
  // With automatic selection, the only result is the generic message that no backend takes the
  // file.
  EXPECT_EQ(Open(unknown, OpenOptions(), &vault).message(), "Unsupported file format");

  const std::string both = dir.File("both.rux");
  {
    std::unique_ptr<IFile> file;
    ASSERT_EQ(OpenImpl(both, &file, OpenMode::kCreateNew).code, 0);
    std::unique_ptr<IStream> stream;
    ASSERT_EQ(file->Open("/photons/x.int16", &stream).code, 0);
    // Two streams that differ only in type suffix both map to /photons/x, and the open refuses
    // this.
    ASSERT_EQ(file->Open("/photons/x.int32", &stream).code, 0);
  }
  EXPECT_EQ(OpenFailure(both).message(),
            "Streams '/photons/x.int16' and '/photons/x.int32' both hold dataset '/photons/x'");

  const std::string broken = dir.File("broken.rux");
  {
    rux_test::V1Builder file(broken);
    file.Stream("/photons/x.int16", std::string(1000, 'x'));
    // Overwrites every row of rux_lists_data with a single zero byte, so the stream can no longer
    // be opened.
    file.sql().Exec("UPDATE rux_lists_data SET data = x'00'");
  }
  EXPECT_EQ(OpenFailure(broken).message(), "Open Rux stream fails");
}

TEST(RuxVault, VersionOneFiles) {
  TempDir dir;
  const std::string path = dir.File("v1.rux");
  // Four pages for 200000 bytes fits pages of 65536 bytes. The read at record 32760 below crosses
  // record 32768, which is byte 65536.
  const auto x = Ramp<uint16_t>(100000, 3);                     // 200000 bytes: 4 pages
  const auto t = Ramp<int32_t>(50, 1000, -2000);                // widened to 64 bits
  const auto a = Ramp<uint32_t>(40, 0x10001);                   // narrowed to 16 bits
  const auto value = Ramp<uint32_t>(70000, 0x10001, 0x7f0001);  // narrowed, across pages
  {
    rux_test::V1Builder file(path);
    // Metadata keys are written as UTF-16. Stream names mix UTF-16 and narrow strings, so both
    // encodings are read.
    for (const auto& [key, stored] : Metadata()) file.Kv(Utf16(key), stored);
    file.Stream(Utf16("/photons/x.int16"), Bytes(x));
    // The "aux" streams are mapped under /aux. "aux time" becomes /aux/t and is widened to 64
    // bits; "aux value" becomes /aux/value and is narrowed to 16 bits.
    file.Stream("/photons/aux time.int32", Bytes(t));
    file.Stream("/photons/a.int32", Bytes(a));
    file.Stream(Utf16("/photons/aux value.int32"), Bytes(value));
  }
  auto vault = OpenVault(path);
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->backend(), "rux");
  ExpectShape(*vault, "/photons/x", TypeId::UINT16, 1, {100000, 0, 0});
  ExpectShape(*vault, "/aux/t", TypeId::UINT64, 1, {50, 0, 0});
  ExpectShape(*vault, "/photons/a", TypeId::UINT16, 1, {40, 0, 0});
  ExpectShape(*vault, "/aux/value", TypeId::UINT16, 1, {70000, 0, 0});
  EXPECT_EQ(ReadRecords<uint16_t>(vault.get(), "/photons/x", 0, 100000), x);
  EXPECT_EQ(ReadRecords<uint16_t>(vault.get(), "/photons/x", 32760, 10), Slice(x, 32760, 10));
  const auto wide_t = ReadRecords<int64_t>(vault.get(), "/aux/t", 0, 50);
  // Negative values such as -2000 compare equal after widening, so the 32-bit values are
  // sign-extended.
  EXPECT_EQ(std::vector<int64_t>(t.begin(), t.end()), wide_t);
  const auto narrow_a = ReadRecords<uint16_t>(vault.get(), "/photons/a", 0, 40);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(narrow_a[i], static_cast<uint16_t>(a[i])) << i;
  // 70000 int32 values make 280000 bytes, spread over five 65536-byte pages. Each value is checked
  // against its low 16 bits; the first is 0x7f0001, which becomes 0x0001.
  const auto narrowed = ReadRecords<uint16_t>(vault.get(), "/aux/value", 0, 70000);
  for (size_t i = 0; i < narrowed.size(); ++i)
    ASSERT_EQ(narrowed[i], static_cast<uint16_t>(value[i])) << i;
  // Version 1 gives the same attribute names and texts as version 2.
  for (const auto& [name, text] : kAttributeTexts) {
    std::string got;
    EXPECT_TRUE(vault->attribute(name, &got).ok()) << name;
    EXPECT_EQ(got, text) << name;
  }
}

TEST(RuxVault, VersionZeroFiles) {
  TempDir dir;
  const std::string path = dir.File("v0.rux");
  {
    rux_test::V0Builder file(path);
    file.Info("/photons/TimerFrequency", Bytes<int64_t>(40000000));
    file.Info("/photons/Comment", "old");
  }
  auto vault = OpenVault(path);
  ASSERT_TRUE(vault);
  // A file with only info entries has no datasets.
  EXPECT_TRUE(vault->datasets().empty());
  std::string value;
  ASSERT_TRUE(vault->attribute("/photons/TimerFrequency", &value).ok());
  // The int64 info value is shown in decimal. Comment is found below under its attribute name, not
  // its stored key.
  EXPECT_EQ(value, "40000000");
  ASSERT_TRUE(vault->attribute("Comment", &value).ok());
  EXPECT_EQ(value, "old");
  // Version-0 streams are named Name:Fork, which no dataset name matches.
  {
    rux_test::V0Builder file(dir.File("v0s.rux"));
    // Name and fork are given separately; the vault sees them joined as /photons/x:int16.
    file.Stream("/photons/x", "int16", std::string(100, 'x'));
  }
  EXPECT_EQ(OpenFailure(dir.File("v0s.rux")).message(), "Unknown stream name /photons/x:int16");
}

}  // namespace
}  // namespace nimbrel::d7::backend::rux
