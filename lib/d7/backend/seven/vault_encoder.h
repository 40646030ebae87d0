// VaultEncoder: cuts one dataset's element stream into pages and serialises
// each full page as a Data record. It writes nothing itself: the writer asks
// for the records an append completes, decides whether they may be written,
// writes them, and only then lets the encoder take the bytes, so a refused
// append leaves the encoder as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/slice.h"
#include "lib/base/type_id.h"
#include "lib/d7/backend/seven/page_wire.h"

namespace nimbrel::d7::backend::seven {

class VaultEncoder {
 public:
  VaultEncoder(size_t page_size, uint32_t dataset_id, base::TypeId type);
  VaultEncoder(const VaultEncoder&) = delete;
  VaultEncoder& operator=(const VaultEncoder&) = delete;

  // The records of the pages that `count` more bytes complete, in page order.
  std::vector<std::string> CompletedPages(const uint8_t* bytes, size_t count) const;
  // Takes `count` bytes whose completed pages have been written; keeps the
  // bytes of the page they leave unfinished.
  void Accept(const uint8_t* bytes, size_t count);
  // The record of the unfinished page; empty when there is none.
  std::string PartialPage() const;
  // The serialised FileEntry of one page. Thread-safe: reads only constants.
  std::string SerializeChunk(base::Slice page) const;
  // The record of one page in two pieces (see page_wire.h), built in
  // `scratch` of scratch_size() bytes. Thread-safe like SerializeChunk.
  PageWire EncodeChunk(base::Slice page, uint8_t* scratch) const;
  size_t scratch_size() const;
  // Bytes of the unfinished page.
  size_t partial_bytes() const { return page_.size(); }

  uint64_t bytes_accepted() const { return bytes_accepted_; }
  size_t page_size() const { return page_size_; }
  uint32_t dataset_id() const { return dataset_id_; }

 private:
  const size_t page_size_;
  const uint32_t dataset_id_;
  const base::TypeId type_;
  std::vector<uint8_t> page_;
  uint64_t bytes_accepted_ = 0;
};

}  // namespace nimbrel::d7::backend::seven
