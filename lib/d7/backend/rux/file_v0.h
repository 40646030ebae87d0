// Version 0: pages are single LZO1X streams that decode to 1 MiB of four
// byte planes; keys, values and stream names are stored as they are.
#pragma once

#include "lib/d7/backend/rux/legacy_file.h"

namespace nimbrel::d7::backend::rux {

// Every version-0 page holds this many bytes once decoded and de-shuffled.
// Positions in a stream are counted in the same unit, so that a position
// always lies in the page that holds its byte.
constexpr int64_t kPageSizeV0 = 1048576;

class PagerV0 : public ListPager<PagerV0> {
 public:
  PagerV0(Statement page_query, std::vector<int64_t> page_ids)
      : ListPager(kPageSizeV0, std::move(page_query), std::move(page_ids)) {}

  // A page that does not decode fails to load (it is not read as zeros).
  StoreResult LoadPage(int64_t index, std::string* buffer);
  StoreResult Get(int64_t index, std::string* buffer) { return LoadPage(index, buffer); }
  StoreResult Flush() override { return kStoreOk; }
};

class FileV0 : public LegacyFile {
 public:
  explicit FileV0(std::shared_ptr<Database> database);

 protected:
  std::string DecodeName(const std::string& stored) const override { return stored; }
  StoreResult DecodeValue(const std::string& stored, size_t max_length,
                          std::string* value) const override;
  StoreResult OpenPager(Statement page_query, std::vector<int64_t> page_ids,
                        std::unique_ptr<IStream>* stream) const override;
};

}  // namespace nimbrel::d7::backend::rux
