// The seven file layout as written, and the reader's handling of files
// crafted record by record.
#include "lib/d7/backend/seven/seven_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "lib/d7/backend/seven/log_reader.h"
#include "lib/d7/backend/seven/log_writer.h"
#include "lib/d7/backend/seven/pages_io_plan.h"
#include "lib/d7/backend/seven/seven.pb.h"
#include "lib/d7/backend/seven/seven_vault.h"
#include "lib/d7/backend/seven/seven_writer.h"
#include "lib/d7/backend/seven/writable_file.h"
#include "tests/native/scratch_dir.h"

namespace nimbrel::d7::backend::seven {
namespace {

using Piece = internal::PagesIOPlan::Piece;

// Plans the byte range [offset, offset + length) of a stream of total bytes cut into pages of size
// page, and copies the pieces into a vector for comparison.
std::vector<Piece> Pieces(uint64_t total, uint64_t page, uint64_t offset, uint64_t length) {
  internal::PagesIOPlan plan(total, page, offset, length);
  std::vector<Piece> pieces;
  for (size_t i = 0; i < plan.size(); ++i) pieces.push_back(plan[i]);
  return pieces;
}

TEST(PagesIOPlan, CutsRangesIntoPieces) {
  // Each piece is {page, start, end within the page, position in the output}. The range
  // 10000..40000 becomes 6384 bytes of page 0, all 16384 of page 1 and 7232 of page 2, placed at
  // 0, 6384 and 22768.
  EXPECT_EQ(Pieces(40000, 16384, 10000, 30000),
            (std::vector<Piece>{{0, 10000, 16384, 0}, {1, 0, 16384, 6384}, {2, 0, 7232, 22768}}));
  EXPECT_EQ(Pieces(40000, 16384, 16384, 16384), (std::vector<Piece>{{1, 0, 16384, 0}}));
  // A range inside one page gives one piece, here bytes 100 to 110.
  EXPECT_EQ(Pieces(40000, 16384, 100, 10), (std::vector<Piece>{{0, 100, 110, 0}}));
  EXPECT_EQ(Pieces(32768, 16384, 0, 32768),
            (std::vector<Piece>{{0, 0, 16384, 0}, {1, 0, 16384, 16384}}));
  // Nothing for an empty range, a range past the end, or no page size.
  EXPECT_TRUE(Pieces(40000, 16384, 0, 0).empty());
  // 39999 + 2 passes the 40000-byte end by one byte, which yields no pieces at all rather than a
  // clipped piece.
  EXPECT_TRUE(Pieces(40000, 16384, 39999, 2).empty());
  EXPECT_TRUE(Pieces(40000, 0, 0, 10).empty());
  // UINT64_MAX + 2 would wrap around to 1, yet the result is still empty.
  EXPECT_TRUE(Pieces(40000, 16384, UINT64_MAX, 2).empty());
}

// Every test gets its own scratch directory with the file f.d7 in it.
class SevenFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = scratch_.Path("f.d7"); }

  // Every record of the file in order, with its offset.
  std::vector<std::pair<int64_t, FileEntry>> Records() {
    LogReader reader;
    EXPECT_TRUE(reader.Open(path_).ok());
    std::vector<std::pair<int64_t, FileEntry>> records;
    int64_t offset = 0;
    std::string raw;
    int64_t next = 0;
    // Each Read gives one raw record and the offset of the next. The loop ends at the first
    // failing Read, which includes reaching the end of the file.
    while (reader.Read(offset, &raw, &next).ok()) {
      FileEntry entry;
      EXPECT_TRUE(entry.ParseFromString(raw));
      records.emplace_back(offset, entry);
      offset = next;
    }
    return records;
  }

  // create_if_missing with read_only false makes OpenSeven give back a writing vault.
  std::unique_ptr<Vault> NewWriter() {
    OpenOptions options;
    options.create_if_missing = true;
    options.read_only = false;
    std::unique_ptr<Vault> vault;
    EXPECT_TRUE(OpenSeven(path_, &vault, options).ok());
    return vault;
  }

  // A new writer with one rank-1 dataset.
  std::unique_ptr<Vault> NewWriterWith(const std::string& name, base::TypeId type) {
    std::unique_ptr<Vault> vault = NewWriter();
    DatasetInfo info;
    info.name = name;
    info.type = type;
    info.rank = 1;
    EXPECT_TRUE(vault->CreateDataset(info).ok());
    return vault;
  }

  // backend_options carries strings such as "full" or "recover,full" to the reader.
  Status OpenReader(std::unique_ptr<Vault>* vault, const std::string& backend_options = "") {
    OpenOptions options;
    options.backend_options = backend_options;
    return OpenSeven(path_, vault, options);
  }

  // Writes the given records as a file, framed like a writer would.
  void WriteRecords(const std::vector<FileEntry>& entries) {
    // Removes any earlier file first, so CreateNew starts on a free path.
    std::filesystem::remove(path_);
    std::unique_ptr<WritableFile> file;
    ASSERT_TRUE(WritableFileImpl::CreateNew(path_, &file).ok());
    LogAppender appender(std::move(file));
    for (const FileEntry& entry : entries) {
      // The epilogue is padded to start on a block boundary, which puts it in the file's last
      // block where SmallFileLayout finds it.
      if (entry.has_epilogue()) {
        ASSERT_TRUE(appender.PadToBlock().ok());
      }
      ASSERT_TRUE(appender.Append(entry.SerializeAsString()).ok());
    }
    ASSERT_TRUE(appender.Close().ok());
  }

  // A closed file: the header, the pages, a global index that lists them and
  // the epilogue. Returns the pages' offsets.
  std::vector<uint64_t> WriteClosedFile(const std::vector<FileEntry>& pages) {
    std::vector<FileEntry> entries = {MakeHeader()};
    entries.insert(entries.end(), pages.begin(), pages.end());
    entries.push_back(MakeGlobalIndex({}));
    WriteRecords(entries);
    // The offsets are known once written; the pages stay where they are.
    const auto records = Records();
    std::vector<std::pair<uint32_t, uint64_t>> listed;
    std::vector<uint64_t> offsets;
    for (size_t i = 0; i < pages.size(); ++i) {
      // records[0] is the header, so page i is record i + 1.
      offsets.push_back(static_cast<uint64_t>(records[i + 1].first));
      listed.emplace_back(pages[i].data().dataset_id(), offsets.back());
    }
    // The rewritten index may change size, but it follows every page, so page offsets hold. The
    // epilogue points at the index, which is record pages.size() + 1.
    entries.back() = MakeGlobalIndex(listed);
    entries.push_back(MakeEpilogue(static_cast<uint64_t>(records[pages.size() + 1].first)));
    WriteRecords(entries);
    return offsets;
  }

  // /a holds 3 records starting 10, 11, 12 and /b `b_records` records.
  static void ExpectThreeInA(Vault* vault, uint64_t b_records) {
    // Dataset names are taken without a leading slash too: "a" reads /a.
    EXPECT_EQ(vault->dataset_info("/a").shape[0], 3u);
    EXPECT_EQ(vault->dataset_info("/b").shape[0], b_records);
    std::vector<uint16_t> out(3);
    ASSERT_TRUE(vault->Read("a", 0, 3, out.data()).ok());
    EXPECT_EQ(out, (std::vector<uint16_t>{10, 11, 12}));
  }

  // Minor 7 and patch 9 differ from what the writer produces, which is 0 and 2. /a and /b are
  // datasets 0 and 1 by position, and one size entry each makes them rank 1.
  static FileEntry MakeHeader(uint32_t major = 1) {
    FileEntry entry;
    Header* header = entry.mutable_header();
    header->set_signatue(std::string(kHeaderSignature));
    header->set_version_major(major);
    header->set_version_minor(7);
    header->set_version_patch(9);
    header->set_index_step(kIndexStep);
    for (const char* name : {"/a", "/b"}) {
      Header::DatasetInfo* toc = header->add_toc();
      toc->set_name(name);
      toc->set_type(base::UINT16);
      toc->add_size(0);
    }
    return entry;
  }
  // A page's first value is the seed, and each integer adds a difference. Seed 10 with diffs {1,
  // 1} gives 10, 11, 12, and an empty list gives the single value 10.
  static FileEntry MakePage(uint32_t dataset_id, std::vector<int32_t> diffs) {
    FileEntry entry;
    entry.mutable_data()->set_dataset_id(dataset_id);
    entry.mutable_data()->set_seed(10);
    for (int32_t d : diffs) entry.mutable_data()->add_integers(d);
    return entry;
  }
  // The marker attribute, with kGlobalIndexMarker as both key and value, tells a global index
  // apart from a scatter index, which lacks it.
  static FileEntry MakeGlobalIndex(const std::vector<std::pair<uint32_t, uint64_t>>& pages) {
    FileEntry entry;
    for (const auto& [id, offset] : pages) {
      Index::DataInfo* info = entry.mutable_index()->add_data_info();
      info->set_dataset_id(id);
      info->set_offset(offset);
    }
    const std::string marker(kGlobalIndexMarker);
    (*entry.mutable_index()->mutable_attributes())[marker] = marker;
    return entry;
  }
  static FileEntry MakeEpilogue(uint64_t offset,
                                const char* signature = "End of D7 Photons Data File") {
    FileEntry entry;
    entry.mutable_epilogue()->set_global_index_offset(offset);
    entry.mutable_epilogue()->set_signatue(signature);
    return entry;
  }

  testing::ScratchDir scratch_;
  std::string path_;
};

TEST_F(SevenFileTest, SmallFileLayout) {
  std::unique_ptr<Vault> vault = NewWriterWith("x", base::TypeId::UINT16);
  std::vector<uint16_t> values(10000);
  std::iota(values.begin(), values.end(), 0);
  ASSERT_TRUE(vault->Append("x", values.size(), values.data()).ok());
  ASSERT_TRUE(vault->set_attribute("k", "v").ok());
  ASSERT_TRUE(vault->Close().ok());
  // Calling Close a second time also succeeds.
  ASSERT_TRUE(vault->Close().ok());
  vault.reset();

  const auto records = Records();
  // The five records are the header, two pages, the global index and the epilogue.
  ASSERT_EQ(records.size(), 5u);
  const Header& header = records[0].second.header();
  EXPECT_EQ(header.signatue(), "D7 Photons Data");
  EXPECT_EQ(header.version_major(), 1u);
  EXPECT_EQ(header.version_minor(), 0u);
  EXPECT_EQ(header.version_patch(), 2u);
  EXPECT_EQ(header.index_step(), 512u);
  EXPECT_EQ(header.bytes_per_page(), 0u);
  ASSERT_EQ(header.toc_size(), 1);
  // The dataset created as "x" is stored as "/x".
  EXPECT_EQ(header.toc(0).name(), "/x");
  EXPECT_EQ(header.toc(0).size_size(), 1);
  // A full page of 8192 values during the append, 1808 values at close.
  EXPECT_EQ(records[1].second.data().integers_size(), 8191);
  EXPECT_EQ(records[2].second.data().integers_size(), 1807);
  // The second page's seed is value 8192, its first value; the earlier 8192 values sit in the
  // first page.
  EXPECT_EQ(records[2].second.data().seed(), 8192);
  const Index& index = records[3].second.index();
  // The index holds one location per page, in file order.
  ASSERT_EQ(index.data_info_size(), 2);
  EXPECT_EQ(index.data_info(0).offset(), static_cast<uint64_t>(records[1].first));
  EXPECT_EQ(index.data_info(1).offset(), static_cast<uint64_t>(records[2].first));
  EXPECT_EQ(index.attributes().at("k"), "v");
  EXPECT_EQ(index.attributes().at(std::string(kGlobalIndexMarker)),
            std::string(kGlobalIndexMarker));
  // The epilogue is the record that begins in the file's last block.
  LogReader reader;
  ASSERT_TRUE(reader.Open(path_).ok());
  std::string raw;
  ASSERT_TRUE(reader.ReadBlock(reader.file_size_in_blocks(), &raw).ok());
  EXPECT_EQ(raw, records[4].second.SerializeAsString());
  // The file ends less than 100 bytes into its final 16384-byte block, which holds only the
  // epilogue.
  EXPECT_LT(reader.file_size_in_bytes() % 16384, 100u);
  EXPECT_EQ(records[4].second.epilogue().global_index_offset(),
            static_cast<uint64_t>(records[3].first));
  EXPECT_EQ(records[4].second.epilogue().signatue(), "End of D7 Photons Data File");
}

TEST_F(SevenFileTest, LargeAppendLayout) {
  struct Layout {
    std::vector<int> page_sizes;
    std::vector<uint64_t> scatter_offsets;
  };
  // Rewrites the file with count doubles. It then collects the number of doubles in each data page
  // and the offset of each index that lacks the global marker.
  auto write_doubles = [&](size_t count) {
    std::filesystem::remove(path_);
    std::unique_ptr<Vault> vault = NewWriterWith("/d", base::TypeId::FLOAT64);
    std::vector<double> values(count);
    std::iota(values.begin(), values.end(), 0.5);
    EXPECT_TRUE(vault->Append("/d", values.size(), values.data()).ok());
    EXPECT_EQ(vault->dataset_info("/d").shape[0], values.size());
    EXPECT_TRUE(vault->Close().ok());
    Layout layout;
    for (const auto& [offset, entry] : Records()) {
      if (entry.has_data()) layout.page_sizes.push_back(entry.data().doubles_size());
      if (entry.has_index() &&
          entry.index().attributes().count(std::string(kGlobalIndexMarker)) == 0) {
        layout.scatter_offsets.push_back(static_cast<uint64_t>(offset));
      }
    }
    return layout;
  };
  // 488 full pages during the append and 4608 bytes at close.
  Layout layout = write_doubles(1000000);
  // 1000000 doubles are 488 pages of 2048 (999424 values) plus 576 more, which are 4608 bytes.
  ASSERT_EQ(layout.page_sizes.size(), 489u);
  EXPECT_EQ(layout.page_sizes.front(), 2048);
  EXPECT_EQ(layout.page_sizes.back(), 576);
  // 8000000 bytes stay below 512 blocks of 16384 bytes, which is 8388608 bytes.
  EXPECT_TRUE(layout.scatter_offsets.empty());  // 8 MB stay below block 512
  // Past 8 MiB: one scatter record, right after block 512 is reached.
  layout = write_doubles(1100000);
  ASSERT_EQ(layout.scatter_offsets.size(), 1u);
  EXPECT_GE(layout.scatter_offsets[0], 512u * 16384 - 16384);
  EXPECT_LT(layout.scatter_offsets[0], 512u * 16384 + 16384);
}

TEST_F(SevenFileTest, LargeIndexIsSplitIntoRecordsBelowTheLimit) {
  FileEntry index;
  // 2 * 2^20 + 5 = 2097157 page locations.
  const int pages = 2 * (1 << 20) + 5;
  for (int i = 0; i < pages; ++i) {
    Index::DataInfo* info = index.mutable_index()->add_data_info();
    info->set_dataset_id(i % 3);
    info->set_offset(static_cast<uint64_t>(i) * 20000);
  }
  auto& attributes = *index.mutable_index()->mutable_attributes();
  attributes["a"] = std::string(8000000, 'a');
  attributes["b"] = std::string(8000000, 'b');
  attributes["c"] = "small";
  // Each part must stay below 16777216 bytes, and together the parts must merge back into the same
  // index.
  const std::vector<std::string> records = SerializeLargeEntry(index);
  ASSERT_EQ(records.size(), 5u);  // {a}, {b, c}, then 2^20, 2^20 and 5 locations
  FileEntry joined;
  for (const std::string& record : records) {
    EXPECT_LT(record.size(), 16777216u);
    FileEntry part;
    ASSERT_TRUE(part.ParseFromString(record));
    // MergeFrom appends the repeated locations in order and merges the attribute maps, rebuilding
    // the whole index.
    joined.mutable_index()->MergeFrom(part.index());
  }
  ASSERT_EQ(joined.index().data_info_size(), pages);
  // Spot-checks every 9973rd location instead of all two million.
  for (int i = 0; i < pages; i += 9973) {
    EXPECT_EQ(joined.index().data_info(i).offset(), static_cast<uint64_t>(i) * 20000);
  }
  EXPECT_EQ(joined.index().attributes().size(), 3u);
  EXPECT_EQ(joined.index().attributes().at("c"), "small");
  // Many small attributes serialise to more than their estimate: the parts
  // are cut by what they really take.
  FileEntry many;
  auto& keys = *many.mutable_index()->mutable_attributes();
  // 1200000 keys from k000000000 upwards, each with an empty value.
  for (int i = 0; i < 1200000; ++i) keys[fmt::format("k{0:09}", i)] = "";
  const std::vector<std::string> parts = SerializeLargeEntry(many);
  ASSERT_GT(parts.size(), 1u);
  size_t attribute_count = 0;
  for (const std::string& record : parts) {
    EXPECT_LT(record.size(), 16777216u);
    FileEntry part;
    ASSERT_TRUE(part.ParseFromString(record));
    attribute_count += part.index().attributes().size();
  }
  EXPECT_EQ(attribute_count, 1200000u);
  // Small indexes stay whole.
  FileEntry small;
  small.mutable_index()->add_data_info()->set_offset(7);
  EXPECT_EQ(SerializeLargeEntry(small).size(), 1u);
}

TEST_F(SevenFileTest, ReaderAcceptsOtherMinorVersions) {
  // /a gets one page of 3 values and /b one page holding just its seed.
  WriteClosedFile({MakePage(0, {1, 1}), MakePage(1, {})});
  std::unique_ptr<Vault> vault;
  ASSERT_TRUE(OpenReader(&vault).ok());
  ExpectThreeInA(vault.get(), 1);
}

TEST_F(SevenFileTest, ReaderRefusesBadHeaders) {
  struct Case {
    FileEntry first;
    std::string message;
  };
  FileEntry bad_signature = MakeHeader();
  bad_signature.mutable_header()->set_signatue("D7 Photons Dat");
  FileEntry too_many_dims = MakeHeader();
  for (int i = 0; i < 3; ++i) too_many_dims.mutable_header()->mutable_toc(1)->add_size(2);
  FileEntry text_type = MakeHeader();
  text_type.mutable_header()->mutable_toc(0)->set_type(base::STRING);
  FileEntry huge_records = MakeHeader();
  huge_records.mutable_header()->mutable_toc(0)->add_size(uint64_t{1} << 40);
  huge_records.mutable_header()->mutable_toc(0)->add_size(uint64_t{1} << 40);
  // The first case puts a page where the header belongs. The too_many_dims header gives /b four
  // size entries, and huge_records gives /a dimensions 0, 2^40 and 2^40.
  const Case cases[] = {
      {MakePage(0, {}), "Expecting header as the first entry"},
      {bad_signature, "Bad signature 'D7 Photons Dat', expected 'D7 Photons Data'"},
      {MakeHeader(2), "Future version detected '2' expected '1'"},
      {text_type, "Unsupported datatype of field '/a'"},
      {too_many_dims, "Dataset '/b' has 4 dimensions (expected 1 to 3)"},
      {huge_records, "Record of dataset '/a' is too large"},
  };
  for (const Case& c : cases) {
    // The epilogue points at offset 0, but the open fails on the header before that matters.
    WriteRecords({c.first, MakeEpilogue(0)});
    std::unique_ptr<Vault> vault;
    Status status = OpenReader(&vault);
    EXPECT_EQ(status.code(), StatusCode::InvalidFormat) << c.message;
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(vault, nullptr);
  }
}

TEST_F(SevenFileTest, ClosedFileWithBadGlobalIndexIsRefused) {
  // This first write is only for learning the page and index offsets. Every case below writes the
  // same header and page first, so those offsets still hold.
  WriteRecords({MakeHeader(), MakePage(0, {1}), MakeGlobalIndex({}), MakeEpilogue(0)});
  const auto records = Records();
  const uint64_t page = records[1].first, index = records[2].first;
  struct Case {
    std::vector<FileEntry> tail;
    std::string message;
  };
  FileEntry no_marker = MakeGlobalIndex({{0, page}});
  no_marker.mutable_index()->mutable_attributes()->clear();
  // The cases are: id 5 with only two datasets, an offset past the file's end, an index without
  // the marker, an epilogue pointing at the page, an epilogue far past the end, the index listed
  // as a page of /a, and /a's page listed for /b.
  const Case cases[] = {
      {{MakeGlobalIndex({{5, page}}), MakeEpilogue(index)}, "Unknown dataset_id 5"},
      {{MakeGlobalIndex({{0, 1u << 30}}), MakeEpilogue(index)}, "Invalid offset"},
      {{no_marker, MakeEpilogue(index)}, "Global index marker not found"},
      {{MakeGlobalIndex({{0, page}}), MakeEpilogue(page)}, "Got data or header instead of index"},
      {{MakeGlobalIndex({{0, page}}), MakeEpilogue(uint64_t{1} << 62)}, ""},
      {{MakeGlobalIndex({{0, index}}), MakeEpilogue(index)},
       "SevenVaultReader::Init for dataset /a\n  IoError:VaultDecoder.Init() DecodePage "
       "InvalidFormat:FileEntry has no data at " +
           std::to_string(index)},
      {{MakeGlobalIndex({{1, page}}), MakeEpilogue(index)},
       "SevenVaultReader::Init for dataset /b\n  IoError:VaultDecoder.Init() DecodePage "
       "InvalidFormat:FileEntry at offset " +
           std::to_string(page) + " has invalid dataset_id 0 (expected 1)"},
  };
  for (const Case& c : cases) {
    std::vector<FileEntry> entries = {MakeHeader(), MakePage(0, {1})};
    entries.insert(entries.end(), c.tail.begin(), c.tail.end());
    WriteRecords(entries);
    std::unique_ptr<Vault> vault;
    Status status = OpenReader(&vault);
    EXPECT_FALSE(status.ok()) << c.message;
    // An empty message only requires the open to fail, without fixing its text.
    if (!c.message.empty()) {
      EXPECT_EQ(status.message(), c.message);
    }
  }
}

TEST_F(SevenFileTest, FileWithoutEpilogueFallsBackToScatterRecords) {
  // No scatter records in a small file: the datasets are empty unless "full".
  WriteRecords({MakeHeader(), MakePage(1, {1}), MakePage(0, {1, 1}), MakeEpilogue(0, "End")});
  std::unique_ptr<Vault> vault;
  ASSERT_TRUE(OpenReader(&vault).ok());
  EXPECT_EQ(vault->dataset_info("/a").shape[0], 0u);
  for (const char* options : {"full", "recover,full"}) {
    ASSERT_TRUE(OpenReader(&vault, options).ok());
    // Scanning all pages gives /a 3 values and /b 2: seed 10 plus one difference.
    ExpectThreeInA(vault.get(), 2);
  }
}

TEST_F(SevenFileTest, ShortMiddlePageFailsTheReadOfIt) {
  const std::vector<uint64_t> pages = WriteClosedFile({MakePage(0, {1}), MakePage(0, {1, 1})});
  std::unique_ptr<Vault> vault;
  ASSERT_TRUE(OpenReader(&vault).ok());
  // Page 0 holds 2 values where 8192 are due: the count trusts the page
  // size, the read of the missing values fails.
  EXPECT_EQ(vault->dataset_info("/a").shape[0], 8192u + 3);
  std::vector<uint16_t> out(8195);
  // The 2 values that page 0 really holds read without error.
  ASSERT_TRUE(vault->Read("/a", 0, 2, out.data()).ok());
  Status status = vault->Read("/a", 0, 8195, out.data());
  EXPECT_EQ(status.code(), StatusCode::IoError);
  // 8195 uint16 values are 16390 bytes. Page 0 holds 2 values, which is 4 bytes, where 16384 are
  // needed.
  EXPECT_EQ(status.message(),
            "VaultDecoder::Decode offset=0 len=16390:\n"
            "  1) InvalidFormat: Page 0 at offset " +
                std::to_string(pages[0]) + " holds 4 bytes, 16384 needed\n");
  ASSERT_TRUE(vault->Read("/a", 8192, 3, out.data()).ok());
  // Read alone, the last page gives 10, 11 and 12.
  EXPECT_EQ(out[2], 12);
}

TEST_F(SevenFileTest, ReadChecksItsArguments) {
  WriteClosedFile({MakePage(0, {1})});
  std::unique_ptr<Vault> vault;
  ASSERT_TRUE(OpenReader(&vault).ok());
  uint16_t out[2];
  // The unknown name is reported with a leading slash. An offset or count of 2^49 + 1 is refused
  // outright, and offset 1 with count 2 passes the end of the 2 values.
  const std::pair<Status, std::string> cases[] = {
      {vault->Read("c", 0, 1, out), "No such dataset '/c'"},
      {vault->Read("/a", (uint64_t{1} << 49) + 1, 0, out), "Offet 562949953421313"},
      {vault->Read("/a", 0, (size_t{1} << 49) + 1, out), "Items 562949953421313"},
      {vault->Read("/a", 1, 2, out), "Read too large"},
  };
  for (const auto& [status, message] : cases) {
    EXPECT_EQ(status.code(), StatusCode::InvalidArgument);
    EXPECT_EQ(status.message(), message);
  }
  // A zero count at the end offset, 2, succeeds.
  EXPECT_TRUE(vault->Read("/a", 2, 0, out).ok());
  EXPECT_TRUE(vault->Read("/a", 0, 2, out).ok());
  std::string value;
  // This file holds no attributes, so any name fails.
  EXPECT_EQ(vault->attribute("k", &value).message(), "No such attribute 'k'");
}

}  // namespace
}  // namespace nimbrel::d7::backend::seven
