#include "lib/d7/vault.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace nimbrel::d7 {

Vault::Vault(std::string filename, std::string backend, OpenOptions options)
    : filename_(std::move(filename)), backend_(std::move(backend)), options_(std::move(options)) {}

Vault::~Vault() {
  if (!closed_) closed_ = true;
}

Status Vault::Close() {
  closed_ = true;
  return Status();
}

Status Vault::Flush() { return Status(); }

Status Vault::CreateDataset(const DatasetInfo&) {
  return Status::Unimplemented("Abstract Vault::CreateDataset()");
}

Status Vault::Append(const std::string&, size_t, const void*) {
  return Status::Unimplemented("Abstract Vault::Append()");
}

Status Vault::Read(const std::string& name, uint64_t offset, size_t count, void* out) {
  return static_cast<const Vault*>(this)->Read(name, offset, count, out);
}

Status Vault::Read(const std::string&, uint64_t, size_t, void*) const {
  return Status::Unimplemented("Abstract Vault::Read()");
}

Status Vault::AppendFrom(const std::vector<std::string>& names, uint64_t count,
                         const RecordSource& source) {
  constexpr uint64_t kBufferBytes = uint64_t{16} << 20;
  std::vector<uint64_t> record_sizes;
  uint64_t group_bytes = 0;
  for (const std::string& name : names) {
    const DatasetInfo info = dataset_info(name);
    if (!info.is_valid()) return Status::InvalidArgument("No such dataset '{0}'", name);
    record_sizes.push_back(info.record_size_in_bytes());
    group_bytes += record_sizes.back();
  }
  const uint64_t step = std::max<uint64_t>(kBufferBytes / std::max<uint64_t>(group_bytes, 1), 1);
  // Two sets of buffers take turns: a helper thread fills the next while
  // this one appends the last. The source is called by one thread at a time.
  struct Chunk {
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<void*> outs;
    uint64_t records = 0;
    Status status;
  };
  const auto fill = [&](Chunk* chunk, uint64_t first) {
    chunk->records = std::min(step, count - first);
    chunk->buffers.resize(names.size());
    chunk->outs.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      chunk->buffers[i].resize(chunk->records * record_sizes[i]);
      chunk->outs[i] = chunk->buffers[i].data();
    }
    chunk->status = source(first, chunk->records, chunk->outs);
  };
  Chunk chunks[2];
  if (count == 0) return Status();
  try {
    fill(&chunks[0], 0);
  } catch (const std::bad_alloc&) {
    return Status::FromCode(StatusCode::ResourceExhausted, "Out of memory appending from a source");
  }
  for (uint64_t first = 0, turn = 0; first < count; first += step, turn ^= 1) {
    Chunk& current = chunks[turn];
    Chunk& next = chunks[turn ^ 1];
    NIMBREL_RETURN_IF_ERROR(current.status);
    std::thread prefetch;
    if (first + step < count) {
      prefetch = std::thread([&, from = first + step] {
        try {
          fill(&next, from);
        } catch (const std::bad_alloc&) {
          next.status = Status::FromCode(StatusCode::ResourceExhausted,
                                         "Out of memory appending from a source");
        }
      });
    }
    Status status;
    for (size_t i = 0; i < names.size() && status.ok(); ++i)
      status = Append(names[i], current.records, current.buffers[i].data());
    if (prefetch.joinable()) prefetch.join();
    NIMBREL_RETURN_IF_ERROR(status);
  }
  return Status();
}

Status Vault::ReadMany(const std::vector<ReadRequest>& requests) {
  for (const ReadRequest& request : requests)
    NIMBREL_RETURN_IF_ERROR(Read(request.name, request.offset, request.count, request.out));
  return Status();
}

Status Vault::set_attribute(const std::string&, const std::string&) {
  return Status::Unimplemented("Abstract Vault::set_attribute()");
}

Status Vault::attribute(const std::string&, std::string*) const {
  return Status::Unimplemented("Abstract Vault::attribute()");
}

Status Vault::RequireWritable() const {
  if (options_.read_only) return Status::IoError("Write to read-only");
  return Status();
}

DatasetInfo Vault::dataset_info(const std::string& name) const {
  auto it = datasets_.find(name);
  return it == datasets_.end() ? DatasetInfo() : it->second;
}

}  // namespace nimbrel::d7
