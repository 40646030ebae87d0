#include "fuzz/fuzz_entries.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "lib/base/type_id.h"
#include "lib/d7/backend/bundle/bundle_vault.h"
#include "lib/d7/backend/rux/lzo.h"
#include "lib/d7/backend/rux/tlzo.h"
#include "lib/d7/backend/seven/log_reader.h"
#include "lib/d7/backend/seven/page_record.h"
#include "lib/d7/vault.h"

namespace nimbrel::fuzz {
namespace {

// Records read from one dataset at most, so that a file claiming an enormous
// dataset costs the fuzzer neither memory nor time.
constexpr uint64_t kMaxRecordsRead = 1 << 16;
// Largest output buffer a decoder is given.
constexpr size_t kMaxDecodedBytes = 64 << 20;

// Damaged records make protobuf log to stderr, which slows the fuzzer down.
void SilenceProtobuf() {
  static const bool silenced = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)silenced;
}

// The input as a file in memory, reachable by a path, for readers that take
// one. The descriptor lives as long as the object.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("fuzz-input", 0)) {
    size_t written = 0;
    while (fd_ >= 0 && written < size) {
      const ssize_t n = write(fd_, data + written, size - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// Reads the head and the tail of every dataset and every attribute, the way a
// user looking at an unknown file would.
void ExerciseVault(d7::Vault& vault) {
  for (const auto& [name, info] : vault.datasets()) {
    const uint64_t record_size = info.record_size_in_bytes();
    if (record_size == 0 || record_size > kMaxDecodedBytes) continue;
    const uint64_t records = std::min<uint64_t>(
        {info.shape[0], kMaxRecordsRead, kMaxDecodedBytes / record_size});
    std::string buffer(records * record_size, '\0');
    (void)vault.Read(name, 0, records, buffer.data());
    if (info.shape[0] > records) {
      (void)vault.Read(name, info.shape[0] - records, records, buffer.data());
    }
    // One past the end must fail cleanly.
    (void)vault.Read(name, info.shape[0], 1, buffer.data());
  }
  for (const std::string& key : vault.attribute_names()) {
    std::string value;
    (void)vault.attribute(key, &value);
  }
}

void OpenAndExercise(const uint8_t* data, size_t size, const char* backend,
                     const char* backend_options = "") {
  MemoryFile file(data, size);
  if (!file.ok()) return;
  d7::OpenOptions options;
  options.backend = backend;
  options.backend_options = backend_options;
  std::unique_ptr<d7::Vault> vault;
  if (d7::Open(file.path(), options, &vault).ok()) ExerciseVault(*vault);
}

}  // namespace

int FuzzSevenLog(const uint8_t* data, size_t size) {
  SilenceProtobuf();
  MemoryFile file(data, size);
  if (!file.ok()) return 0;
  d7::backend::seven::LogReader reader;
  if (!reader.Open(file.path()).ok()) return 0;
  std::string record;
  int64_t offset = 0;
  int64_t next = 0;
  while (reader.Read(offset, &record, &next).ok() && next > offset) offset = next;
  for (uint64_t block = 0; block <= reader.file_size_in_blocks(); ++block) {
    (void)reader.ReadBlock(block, &record);
  }
  return 0;
}

int FuzzSevenPage(const uint8_t* data, size_t size) {
  SilenceProtobuf();
  if (size == 0) return 0;
  const auto type = static_cast<base::TypeId>(data[0] % 16);
  d7::backend::seven::PageRecord page;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  if (page.Parse(raw) != d7::backend::seven::PageRecord::Kind::kData) return 0;
  size_t decoded_size = 0;
  if (!page.DecodedSize(type, &decoded_size).ok() || decoded_size > kMaxDecodedBytes) return 0;
  // Exactly the room the page needs, then one byte too little.
  std::unique_ptr<uint8_t[]> out(new uint8_t[decoded_size + 1]);
  (void)page.DecodeInto(type, out.get(), decoded_size);
  if (decoded_size > 0) (void)page.DecodeInto(type, out.get(), decoded_size - 1);
  return 0;
}

int FuzzSevenVault(const uint8_t* data, size_t size) {
  SilenceProtobuf();
  for (const char* mode : {"", "recover", "full"}) OpenAndExercise(data, size, "seven", mode);
  return 0;
}

int FuzzBundleName(const uint8_t* data, size_t size) {
  d7::DatasetInfo info;
  (void)d7::backend::bundle::FilenameToDatasetInfo(
      std::string(reinterpret_cast<const char*>(data), size), &info);
  return 0;
}

int FuzzQAData(const uint8_t* data, size_t size) {
  OpenAndExercise(data, size, "qadata");
  return 0;
}

int FuzzHDF(const uint8_t* data, size_t size) {
  OpenAndExercise(data, size, "hdf");
  return 0;
}

int FuzzRuxLZO(const uint8_t* data, size_t size) {
  const char* source = reinterpret_cast<const char*>(data);
  // A destination exactly as long as the input tests the output bound, the
  // large one lets valid streams decode completely.
  for (size_t capacity : {size, size * 10}) {
    std::unique_ptr<char[]> out(new char[capacity + 1]);
    size_t length = capacity;
    (void)d7::backend::rux::DecodeLZO(source, size, out.get(), &length);
  }
  return 0;
}

int FuzzRuxTLZO(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  (void)d7::backend::rux::DecodeTLZO(input, &decoded);
  (void)d7::backend::rux::Unicode2Ansi(input);
  return 0;
}

int FuzzRuxVault(const uint8_t* data, size_t size) {
  OpenAndExercise(data, size, "rux");
  return 0;
}

const std::vector<FuzzTarget>& FuzzTargets() {
  static const std::vector<FuzzTarget> kTargets = {
      {"seven_log", FuzzSevenLog},     {"seven_page", FuzzSevenPage},
      {"seven_vault", FuzzSevenVault}, {"bundle_name", FuzzBundleName},
      {"qadata", FuzzQAData},          {"hdf", FuzzHDF},
      {"rux_lzo", FuzzRuxLZO},         {"rux_tlzo", FuzzRuxTLZO},
      {"rux_vault", FuzzRuxVault},
  };
  return kTargets;
}

}  // namespace nimbrel::fuzz
