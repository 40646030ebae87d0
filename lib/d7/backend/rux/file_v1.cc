/*
 * Reads version-1 files through LegacyFile with the version-1 table queries. Values and pages are
 * both decoded as TLZO containers, each under a byte cap. Pages are capped at the 64 KiB page
 * size, and values at the room the caller grants. Stored names go through Unicode2Ansi.
 */
#include "lib/d7/backend/rux/file_v1.h"

#include "lib/d7/backend/rux/tlzo.h"

namespace nimbrel::d7::backend::rux {
namespace {

constexpr LegacyQueries kQueriesV1 = {
    "SELECT * FROM rux_kv",
    "SELECT id, name FROM rux_lists",
    "SELECT id FROM rux_lists_data WHERE list_id == ?1",
    "SELECT data FROM rux_lists_data WHERE id == ?1",
};

}  // namespace

StoreResult PagerV1::LoadPage(int64_t index, std::string* buffer) {
  std::string stored;
  StoreResult result = FetchPage(index, &stored);
  if (!result.ok()) return result;
  // A page never holds more than the page size: a container that claims more
  // is refused before it is decoded.
  return DecodeTLZO(stored, buffer, kPageSizeV1);
}

FileV1::FileV1(std::shared_ptr<Database> database) : LegacyFile(std::move(database), kQueriesV1) {}

std::string FileV1::DecodeName(const std::string& stored) const { return Unicode2Ansi(stored); }

StoreResult FileV1::DecodeValue(const std::string& stored, size_t max_length,
                                std::string* value) const {
  // LegacyFile::LoadKV passes the metadata room still left, so the cap shrinks as values are read.
  return DecodeTLZO(stored, value, max_length);
}

StoreResult FileV1::OpenPager(Statement page_query, std::vector<int64_t> page_ids,
                              std::unique_ptr<IStream>* stream) const {
  return OpenListPager<PagerV1>(std::move(page_query), std::move(page_ids), stream);
}

}  // namespace nimbrel::d7::backend::rux
