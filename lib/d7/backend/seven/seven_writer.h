// SevenVaultWriter: creates a new seven file and fills it. Datasets are
// declared before the first append; records of any dataset may then be
// appended in any interleaving and attributes set at any time. Close writes
// the last partial pages, the global index and the epilogue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/status.h"
#include "lib/d7/backend/seven/log_writer.h"
#include "lib/d7/backend/seven/seven.pb.h"
#include "lib/d7/backend/seven/vault_encoder.h"
#include "lib/d7/vault.h"

namespace nimbrel::d7::backend::seven {

class SevenVaultWriter : public Vault {
 public:
  SevenVaultWriter(const std::string& filename, const OpenOptions& options);
  // Closes the file; a failure is ignored.
  ~SevenVaultWriter() override;

  // Creates the file, which must not exist yet.
  Status Init();

  Status Close() override;
  Status Flush() override;
  Status CreateDataset(const DatasetInfo& info) override;
  Status Append(const std::string& name, size_t count, const void* data) override;
  using Vault::Read;
  Status set_attribute(const std::string& key, const std::string& value) override;
  Status attribute(const std::string& key, std::string* value) const override;

 private:
  Status EnsureHeaderWritten();
  // Notes the page record just written (if any) in both indexes and writes a
  // scatter index record when the file passed into another index step.
  Status FlushIndex(const VaultEncoder& encoder, uint64_t bytes_before, uint64_t blocks_before,
                    uint64_t bytes_after, uint64_t blocks_after);
  // Runs `write`, which writes at most one page record of `encoder`, and
  // indexes what it wrote. A failed write is kept and refuses later writes.
  Status WriteIndexed(const VaultEncoder& encoder, const std::function<Status()>& write);
  Status AppendSequential(VaultEncoder* encoder, const uint8_t* bytes, size_t count);
  Status AppendParallel(VaultEncoder* encoder, const uint8_t* bytes, size_t pages);
  Status AppendLarge(VaultEncoder* encoder, const uint8_t* bytes, size_t count);
  Status AppendRecord(const std::string& record);
  Status FlushFile();
  Status WriteFinalRecords();

  FileEntry header_;
  bool header_written_ = false;
  FileEntry scatter_index_;
  FileEntry global_index_;
  // Once a write has failed the framing on disk is no longer known, so every
  // later write is refused with that failure.
  Status write_failure_;
  // Declared before the encoders, which write through it when destroyed.
  std::unique_ptr<LogAppender> appender_;
  std::map<std::string, std::unique_ptr<VaultEncoder>> encoders_;
};

// Estimated serialised size of an index or data entry; 0 for other entries.
size_t EstimateEntrySize(const FileEntry& entry);
// The entry serialised as one record, or, for an index too large for one
// record, as several records that together hold the same content.
std::vector<std::string> SerializeLargeEntry(const FileEntry& entry);

}  // namespace nimbrel::d7::backend::seven
