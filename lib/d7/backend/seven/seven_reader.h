// SevenVaultReader: the read-only vault over an existing seven file. Opening
// reads the header, finds every data page through the global index (or, for
// a file that was not closed, through the scatter index records) and derives
// each dataset's record count; reads decode pages in parallel.
//
// backend_options: "recover" ignores the global index and uses the scatter
// index records; "full" also scans the records after the last scatter index
// record for data pages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/status.h"
#include "lib/d7/backend/seven/log_reader.h"
#include "lib/d7/backend/seven/seven.pb.h"
#include "lib/d7/backend/seven/vault_decoder.h"
#include "lib/d7/vault.h"

namespace nimbrel::d7::backend::seven {

class SevenVaultReader : public Vault {
 public:
  SevenVaultReader(const std::string& filename, const OpenOptions& options);
  ~SevenVaultReader() override;

  Status Init();

  using Vault::Read;
  Status Read(const std::string& name, uint64_t offset, size_t count, void* out) const override;
  Status attribute(const std::string& key, std::string* value) const override;

 private:
  Status InitDatasets(uint32_t* index_step);
  Status InitIndex(uint32_t index_step);
  Status InitIndexGlobal();
  Status InitIndexScatter(uint32_t index_step);
  Status ProcessIndexEntry(const FileEntry& entry);
  // Reads the record at `position` (a block number in block mode, a byte
  // offset otherwise) and parses it.
  Status ReadEntry(uint64_t position, bool block_mode, FileEntry* entry,
                   int64_t* next = nullptr) const;
  // True when `index`, read at a scatter position and ending at `end`, is a
  // scatter index record rather than a part of the global index.
  bool IsScatterRecord(const Index& index, uint64_t lower_bound, int64_t end) const;
  // Adds every data record from `offset` on to its dataset's pages.
  void ScanDataRecords(int64_t offset);
  void ForgetIndex();

  std::unique_ptr<LogReader> reader_;
  std::map<std::string, std::unique_ptr<VaultDecoder>> decoders_;
  std::vector<VaultDecoder*> decoders_by_id_;
  std::map<std::string, std::string> attribute_values_;
};

}  // namespace nimbrel::d7::backend::seven
