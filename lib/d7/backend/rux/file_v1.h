// Version 1: values and pages are TLZO containers; keys and stream names may
// be stored as UTF-16 text.
#pragma once

#include "lib/d7/backend/rux/legacy_file.h"

namespace nimbrel::d7::backend::rux {

constexpr int64_t kPageSizeV1 = 65536;

class PagerV1 : public ListPager<PagerV1> {
 public:
  PagerV1(Statement page_query, std::vector<int64_t> page_ids)
      : ListPager(kPageSizeV1, std::move(page_query), std::move(page_ids)) {}

  StoreResult LoadPage(int64_t index, std::string* buffer);
  StoreResult Get(int64_t index, std::string* buffer) { return LoadPage(index, buffer); }
  StoreResult Flush() override { return kStoreOk; }
};

class FileV1 : public LegacyFile {
 public:
  explicit FileV1(std::shared_ptr<Database> database);

 protected:
  std::string DecodeName(const std::string& stored) const override;
  // -1 "LZO decode error" for a value that does not decode or that would
  // exceed `max_length` bytes.
  StoreResult DecodeValue(const std::string& stored, size_t max_length,
                          std::string* value) const override;
  StoreResult OpenPager(Statement page_query, std::vector<int64_t> page_ids,
                        std::unique_ptr<IStream>* stream) const override;
};

}  // namespace nimbrel::d7::backend::rux
