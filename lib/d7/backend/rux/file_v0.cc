/*
 * Reads version-0 files through LegacyFile with the version-0 queries, passing stored names and
 * values through unchanged. Each page is fetched as one LZO stream and decoded into a scratch
 * buffer. It is then cut or padded to 1 MiB and de-shuffled from four byte planes into the
 * caller's buffer.
 */
#include "lib/d7/backend/rux/file_v0.h"

#include <algorithm>

#include "lib/d7/backend/rux/lzo.h"
#include "lib/d7/backend/rux/tlzo.h"

namespace nimbrel::d7::backend::rux {
namespace {

// Stream names come out as Name:Fork. Key-value rows must give the name in column 0 and the value
// in column 1.
constexpr LegacyQueries kQueriesV0 = {
    "SELECT * FROM rux_info",
    "SELECT Id AS id, Name || \":\" || Fork AS name FROM rux_data",
    "SELECT id FROM rux_data_blobs WHERE tag == ?1",
    "SELECT value FROM rux_data_blobs WHERE id == ?1",
};

constexpr size_t kPlanesV0 = 4;

}  // namespace

StoreResult PagerV0::LoadPage(int64_t index, std::string* buffer) {
  std::string stored;
  StoreResult result = FetchPage(index, &stored);
  if (!result.ok()) return result;
  // Room for ten times the stored bytes, and never less than a page.
  std::string decoded(std::max<size_t>(stored.size() * 10, kPageSizeV0), '\0');
  size_t length = decoded.size();
  if (DecodeLZO(stored.data(), stored.size(), decoded.data(), &length) != kLzoOk)
    return {kStoreFailure, "LZO decode error"};
  decoded.resize(kPageSizeV0);  // cut, or zero-filled when the page came out short
  buffer->resize(kPageSizeV0);
  Transpose::Backward(decoded.data(), decoded.size(), buffer->data(), kPlanesV0);
  return kStoreOk;
}

FileV0::FileV0(std::shared_ptr<Database> database) : LegacyFile(std::move(database), kQueriesV0) {}

// The length cap is ignored, as these values need no decoding.
StoreResult FileV0::DecodeValue(const std::string& stored, size_t, std::string* value) const {
  *value = stored;
  return kStoreOk;
}

StoreResult FileV0::OpenPager(Statement page_query, std::vector<int64_t> page_ids,
                              std::unique_ptr<IStream>* stream) const {
  return OpenListPager<PagerV0>(std::move(page_query), std::move(page_ids), stream);
}

}  // namespace nimbrel::d7::backend::rux
