// VaultDecoder: the page locations of one dataset and the decoding of byte
// ranges of its element stream, page by page on a parallel pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/slice.h"
#include "lib/base/status.h"
#include "lib/base/type_id.h"
#include "lib/d7/backend/seven/log_reader.h"
#include "lib/d7/backend/seven/page_record.h"

namespace nimbrel::d7::backend::seven {

class VaultDecoder {
 public:
  VaultDecoder(size_t page_size, const LogReader* reader, uint32_t dataset_id, base::TypeId type);

  void AddPage(uint64_t offset) { pages_.push_back(offset); }
  void ClearPages() { pages_.clear(); }
  size_t page_count() const { return pages_.size(); }

  // Derives the stream length from the page count and the last page.
  Status Init();
  // Decodes page `page`, whose record is `raw`, into *out.
  Status DecodePage(size_t page, const std::string& raw, std::string* out) const;
  // Copies stream bytes [offset, offset + length) into `out`.
  Status Decode(uint64_t offset, uint64_t length, uint8_t* out) const;

  uint64_t total_bytes() const { return total_bytes_; }

 private:
  // Parses `raw` as the Data record of page `page`.
  Status ParsePage(size_t page, std::string_view raw, PageRecord* record) const;
  // Decodes one page, whose record is made of `pieces` of the mapped file,
  // and copies bytes [begin, end) of it to `out`.
  Status DecodePiece(size_t page, const std::vector<base::Slice>& pieces, uint64_t begin,
                     uint64_t end, uint8_t* out) const;
  // Copies bytes [begin, end) of a page stored as its bytes straight from the
  // mapped file; false when the record is not laid out as the writer does,
  // for the general path to decode or refuse it.
  bool CopyStoredPiece(size_t page, const std::vector<base::Slice>& pieces, size_t record_size,
                       uint64_t begin, uint64_t end, uint8_t* out, Status* status) const;

  const size_t page_size_;
  const LogReader* const reader_;
  const uint32_t dataset_id_;
  const base::TypeId type_;
  std::vector<uint64_t> pages_;
  uint64_t total_bytes_ = 0;
};

}  // namespace nimbrel::d7::backend::seven
