#include "lib/d7/backend/seven/seven_writer.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "lib/d7/backend/seven/seven_format.h"
#include "lib/d7/backend/seven/utf8.h"
#include "lib/d7/backend/seven/writable_file.h"

namespace nimbrel::d7::backend::seven {
namespace {

// Appends above this many bytes serialise their pages in parallel.
constexpr size_t kParallelAppendBytes = 32 * kPageSize;
constexpr size_t kMaxAttributeBytes = 8388608;
// Largest estimated index entry kept in one record, and the number of page
// locations per record when an index is split.
constexpr size_t kMaxIndexEntryBytes = 12582911;
constexpr size_t kDataInfoPerRecord = size_t{1} << 20;

// Index records are serialised with sorted map keys, so equal content always
// gives equal bytes.
std::string SerializeDeterministic(const FileEntry& entry) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    entry.SerializeToCodedStream(&coded);
  }
  return out;
}

}  // namespace

SevenVaultWriter::SevenVaultWriter(const std::string& filename, const OpenOptions& options)
    : Vault(filename, "seven", options) {}

SevenVaultWriter::~SevenVaultWriter() {
  Close();
  encoders_.clear();
  appender_.reset();
}

Status SevenVaultWriter::Init() {
  Header* header = header_.mutable_header();
  header->set_signatue(std::string(kHeaderSignature));
  header->set_version_major(kVersionMajor);
  header->set_version_minor(kVersionMinor);
  header->set_version_patch(kVersionPatch);
  header->set_index_step(kIndexStep);
  scatter_index_.mutable_index();
  global_index_.mutable_index();
  std::unique_ptr<WritableFile> file;
  Status status = WritableFileImpl::CreateNew(filename_, &file);
  if (!status.ok()) {
    closed_ = true;
    return status;
  }
  appender_ = std::make_unique<LogAppender>(std::move(file));
  return Status();
}

Status SevenVaultWriter::CreateDataset(const DatasetInfo& info) {
  if (header_written_) {
    return Status::Unimplemented("Cannot create new dataset after the data are appended");
  }
  if (!info.is_valid()) return Status::InvalidArgument("DatasetInfo is not valid");
  DatasetInfo stored = NewDataset(info);
  if (datasets_.count(stored.name) != 0) return Status::AlreadyExists("{0}", stored.name);
  if (!base::IsNumericTypeId(stored.type)) {
    return Status::InvalidArgument("Unsupported data type: {0}", base::TypeIdToString(stored.type));
  }
  if (!IsValidUtf8(stored.name)) {
    return Status::InvalidArgument("Dataset name is not valid UTF-8");
  }
  if (!RecordSizeFits(stored)) {
    return Status::InvalidArgument("Record of dataset '{0}' is too large", stored.name);
  }
  Header* header = header_.mutable_header();
  const auto dataset_id = static_cast<uint32_t>(header->toc_size());
  Header::DatasetInfo* entry = header->add_toc();
  entry->set_name(stored.name);
  entry->set_type(static_cast<base::TypeCode>(stored.type));
  entry->add_size(0);
  for (uint64_t i = 1; i < stored.rank; ++i) entry->add_size(stored.shape[i]);
  encoders_[stored.name] =
      std::make_unique<VaultEncoder>(kPageSize, appender_.get(), dataset_id, stored.type);
  datasets_[stored.name] = stored;
  return Status();
}

Status SevenVaultWriter::AppendRecord(const std::string& record) {
  if (!write_failure_.ok()) return write_failure_;
  Status status = appender_->Append(record);
  // Records that are refused before anything is written leave the file intact.
  if (!status.ok() && status.code() != StatusCode::InvalidArgument) write_failure_ = status;
  return status;
}

Status SevenVaultWriter::EnsureHeaderWritten() {
  if (header_written_) return Status();
  NIMBREL_RETURN_IF_ERROR(AppendRecord(header_.SerializeAsString()));
  for (auto& [name, encoder] : encoders_) encoder->Init();
  header_written_ = true;
  return Status();
}

Status SevenVaultWriter::Append(const std::string& name, size_t count, const void* data) {
  if (closed_) return Status::Internal("Append({0}) to closed file '{1}'", name, filename_);
  const std::string canonical = CanonicalName(name);
  auto it = encoders_.find(canonical);
  if (it == encoders_.end()) return Status::InvalidArgument("No such dataset '{0}'", canonical);
  if (!write_failure_.ok()) return write_failure_;
  NIMBREL_RETURN_IF_ERROR(EnsureHeaderWritten());
  DatasetInfo& info = datasets_[canonical];
  const uint64_t record_size = info.record_size_in_bytes();
  if (record_size != 0 && count > std::numeric_limits<size_t>::max() / record_size) {
    return Status::InvalidArgument("Append of {0} records to '{1}' is too large", count, canonical);
  }
  const size_t bytes = count * record_size;
  VaultEncoder* encoder = it->second.get();
  const auto* input = static_cast<const uint8_t*>(data);
  if (bytes <= kParallelAppendBytes) {
    NIMBREL_RETURN_IF_ERROR(AppendSequential(encoder, input, bytes));
  } else {
    NIMBREL_RETURN_IF_ERROR(AppendLarge(encoder, input, bytes));
  }
  info.shape[0] += count;
  return Status();
}

Status SevenVaultWriter::AppendLarge(VaultEncoder* encoder, const uint8_t* bytes, size_t count) {
  NIMBREL_RETURN_IF_ERROR(appender_->BeginBatch(count + count / 10));
  const size_t page = encoder->page_size();
  const size_t first = std::min<size_t>(count, page - encoder->bytes_accepted() % page);
  Status status = AppendSequential(encoder, bytes, first);
  const size_t whole_pages = (count - first) / page;
  if (status.ok()) status = AppendParallel(encoder, bytes + first, whole_pages);
  if (status.ok()) {
    const size_t done = first + whole_pages * page;
    status = AppendSequential(encoder, bytes + done, count - done);
  }
  Status commit = appender_->CommitBatch();
  if (status.ok() && !commit.ok()) write_failure_ = commit;
  NIMBREL_RETURN_IF_ERROR(status);
  NIMBREL_RETURN_IF_ERROR(commit);
  // Hand the batch to the system at once, so a crash later loses none of it.
  return FlushFile();
}

Status SevenVaultWriter::WriteIndexed(const VaultEncoder& encoder,
                                      const std::function<Status()>& write) {
  if (!write_failure_.ok()) return write_failure_;
  const uint64_t bytes_before = appender_->file_size_in_bytes();
  const uint64_t blocks_before = appender_->file_size_in_blocks();
  Status status = write();
  if (!status.ok()) {
    if (write_failure_.ok()) write_failure_ = status;
    return status;
  }
  return FlushIndex(encoder, bytes_before, blocks_before, appender_->file_size_in_bytes(),
                    appender_->file_size_in_blocks());
}

Status SevenVaultWriter::AppendSequential(VaultEncoder* encoder, const uint8_t* bytes,
                                          size_t count) {
  const size_t page = encoder->page_size();
  while (count > 0) {
    // One chunk completes at most one page, so each step writes at most one record.
    const size_t chunk = std::min(count, page);
    NIMBREL_RETURN_IF_ERROR(WriteIndexed(*encoder, [&] { return encoder->Encode(bytes, chunk); }));
    bytes += chunk;
    count -= chunk;
  }
  return Status();
}

Status SevenVaultWriter::AppendParallel(VaultEncoder* encoder, const uint8_t* bytes,
                                        size_t pages) {
  const size_t page = encoder->page_size();
  std::vector<std::string> records(pages);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pages), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      records[i] = encoder->SerializeChunk(base::Slice(bytes + i * page, page));
    }
  });
  for (size_t i = 0; i < pages; ++i) {
    NIMBREL_RETURN_IF_ERROR(WriteIndexed(*encoder, [&] {
      NIMBREL_RETURN_IF_ERROR(AppendRecord(records[i]));
      std::string().swap(records[i]);
      encoder->AddAcceptedBytes(page);
      return Status();
    }));
  }
  return Status();
}

Status SevenVaultWriter::FlushIndex(const VaultEncoder& encoder, uint64_t bytes_before,
                                    uint64_t blocks_before, uint64_t bytes_after,
                                    uint64_t blocks_after) {
  if (bytes_before == bytes_after) return Status();
  for (FileEntry* index : {&scatter_index_, &global_index_}) {
    Index::DataInfo* info = index->mutable_index()->add_data_info();
    info->set_dataset_id(encoder.dataset_id());
    info->set_offset(bytes_before);
  }
  if (blocks_before / kIndexStep == blocks_after / kIndexStep) return Status();
  const std::string record = SerializeDeterministic(scatter_index_);
  scatter_index_.mutable_index()->Clear();
  NIMBREL_RETURN_IF_ERROR(AppendRecord(record));
  // Push the scatter record to the system now: after a crash, the pages it
  // lists are what a reader can recover. A batch is pushed when committed.
  return appender_->in_batch() ? Status() : FlushFile();
}

Status SevenVaultWriter::set_attribute(const std::string& key, const std::string& value) {
  const size_t total = key.size() + value.size();
  if (total > kMaxAttributeBytes) {
    return Status::InvalidArgument("Argument too size(key + vaule) = {0} (expected max {1} bytes)",
                                   total, kMaxAttributeBytes);
  }
  if (!IsValidUtf8(key) || !IsValidUtf8(value)) {
    return Status::InvalidArgument("Attribute '{0}' is not valid UTF-8", IsValidUtf8(key) ? key : "");
  }
  auto* global = global_index_.mutable_index()->mutable_attributes();
  if (global->find(key) == global->end()) attribute_names_.push_back(key);
  (*global)[key] = value;
  (*scatter_index_.mutable_index()->mutable_attributes())[key] = value;
  return Status();
}

Status SevenVaultWriter::attribute(const std::string& key, std::string* value) const {
  const auto& attributes = global_index_.index().attributes();
  auto it = attributes.find(key);
  if (it == attributes.end()) return Status::InvalidArgument("No such attribute '{0}'", key);
  *value = it->second;
  return Status();
}

Status SevenVaultWriter::Flush() {
  if (!appender_) return Status();
  return FlushFile();
}

Status SevenVaultWriter::FlushFile() {
  if (!write_failure_.ok()) return write_failure_;
  Status status = appender_->Flush();
  if (!status.ok()) write_failure_ = status;
  return status;
}

Status SevenVaultWriter::Close() {
  if (closed_) return Status();
  closed_ = true;
  if (!appender_) return Status();
  Status status = WriteFinalRecords();
  // The stream may still hold buffered bytes: a failure to write them when
  // closing is a lost file too, so it is reported.
  Status close = appender_->Close();
  NIMBREL_RETURN_IF_ERROR(status);
  return close;
}

Status SevenVaultWriter::WriteFinalRecords() {
  if (!write_failure_.ok()) return write_failure_;
  NIMBREL_RETURN_IF_ERROR(EnsureHeaderWritten());
  for (auto& [name, encoder] : encoders_) {
    VaultEncoder* last_page_of = encoder.get();
    NIMBREL_RETURN_IF_ERROR(WriteIndexed(*last_page_of, [&] { return last_page_of->Close(); }));
  }
  const uint64_t global_index_offset = appender_->file_size_in_bytes();
  const std::string marker(kGlobalIndexMarker);
  (*global_index_.mutable_index()->mutable_attributes())[marker] = marker;
  for (const std::string& record : SerializeLargeEntry(global_index_)) {
    NIMBREL_RETURN_IF_ERROR(AppendRecord(record));
  }
  Status pad = appender_->PadToBlock();
  if (!pad.ok()) {
    write_failure_ = pad;
    return pad;
  }
  FileEntry epilogue;
  epilogue.mutable_epilogue()->set_global_index_offset(global_index_offset);
  epilogue.mutable_epilogue()->set_signatue(std::string(kEpilogueSignature));
  return AppendRecord(epilogue.SerializeAsString());
}

size_t EstimateEntrySize(const FileEntry& entry) {
  if (entry.has_index()) {
    size_t size = 12 * static_cast<size_t>(entry.index().data_info_size());
    for (const auto& [key, value] : entry.index().attributes()) size += key.size() + value.size();
    return size;
  }
  if (entry.has_data()) {
    const Data& data = entry.data();
    return 8 * static_cast<size_t>(data.longs_size() + data.doubles_size()) +
           4 * static_cast<size_t>(data.integers_size() + data.floats_size());
  }
  return 0;
}

std::vector<std::string> SerializeLargeEntry(const FileEntry& entry) {
  if (!entry.has_index() || EstimateEntrySize(entry) <= kMaxIndexEntryBytes) {
    return {SerializeDeterministic(entry)};
  }
  std::vector<std::string> records;
  FileEntry part;
  part.mutable_index();
  // Attributes first, in key order, each record below the size limit.
  const std::map<std::string, std::string> attributes(entry.index().attributes().begin(),
                                                      entry.index().attributes().end());
  size_t sum = 0;
  for (const auto& [key, value] : attributes) {
    const size_t size = key.size() + value.size();
    if (sum != 0 && sum + size > kMaxIndexEntryBytes) {
      records.push_back(SerializeDeterministic(part));
      part.mutable_index()->Clear();
      sum = 0;
    }
    (*part.mutable_index()->mutable_attributes())[key] = value;
    sum += size;
  }
  if (sum != 0) records.push_back(SerializeDeterministic(part));
  part.mutable_index()->Clear();
  // Then the page locations, 2^20 a record.
  const auto& data_info = entry.index().data_info();
  for (int i = 0; i < data_info.size(); ++i) {
    *part.mutable_index()->add_data_info() = data_info.Get(i);
    if (static_cast<size_t>(part.index().data_info_size()) == kDataInfoPerRecord ||
        i + 1 == data_info.size()) {
      records.push_back(SerializeDeterministic(part));
      part.mutable_index()->Clear();
    }
  }
  return records;
}

}  // namespace nimbrel::d7::backend::seven
