/*
 * Serves version-0 and version-1 files read-only from their SQLite tables. Initialize must run
 * first: it loads every key-value pair into memory within a total byte budget and maps stream
 * names to ids. It also prepares the page-list and page statements, which are kept for the file's
 * lifetime. Open lists a stream's page ids and hands them, with the page statement, to the
 * version's OpenPager; Put and Delete are refused.
 */
#include "lib/d7/backend/rux/legacy_file.h"

#include <algorithm>

namespace nimbrel::d7::backend::rux {
namespace {

// The metadata of a photon file are a few times, identifiers, numbers and a
// comment. Compressed values that together decode to more than this belong to
// a damaged or hostile file, and are refused before they are allocated.
constexpr size_t kMaxMetadataBytes = size_t{64} << 20;

}  // namespace

StoreResult LegacyFile::Initialize() {
  StoreResult result = LoadKV();
  if (result.ok()) result = LoadStreams();
  if (result.ok()) result = database_->Prepare(queries_.page_list, &page_list_query_);
  if (result.ok()) result = database_->Prepare(queries_.page, &page_query_);
  return result;
}

StoreResult LegacyFile::LoadKV() {
  Statement query;
  StoreResult result = database_->Prepare(queries_.key_values, &query);
  if (!result.ok()) return result;
  // The handle is declared after the query, so it resets the query before the statement itself is
  // destroyed.
  Statement::UsageHandle usage(&query);
  std::string value;
  size_t room = kMaxMetadataBytes;
  while ((result = query.Step()).code == kStoreRow) {
    result = DecodeValue(query.ValueBlob(1), room, &value);
    if (!result.ok()) return result;
    // The budget shrinks by each decoded size, and min keeps it from wrapping below zero. After a
    // 10 MiB value, the next value may take at most 54 MiB.
    room -= std::min(room, value.size());
    values_[DecodeName(query.ValueBlob(0))] = value;
  }
  // The loop ends on the first step that is not a row, and that result (end of rows or an error)
  // is returned.
  return result;
}

StoreResult LegacyFile::LoadStreams() {
  Statement query;
  StoreResult result = database_->Prepare(queries_.streams, &query);
  if (!result.ok()) return result;
  Statement::UsageHandle usage(&query);
  while ((result = query.Step()).code == kStoreRow)
    streams_[DecodeName(query.ValueBlob(1))] = query.ValueInt64(0);
  return result;
}

StoreResult LegacyFile::Delete(const std::string&) { return kStoreNotSupported; }

StoreResult LegacyFile::Put(const std::string&, const std::string&) { return kStoreNotSupported; }

StoreResult LegacyFile::Get(const std::string& key, std::string* value) {
  const auto found = values_.find(key);
  if (found == values_.end()) return kStoreNoSuchKey;
  *value = found->second;
  return kStoreOk;
}

StoreResult LegacyFile::Open(const std::string& name, std::unique_ptr<IStream>* stream) {
  const auto found = streams_.find(name);
  if (found == streams_.end()) return {kStoreFailure, "Stream not found"};
  std::vector<int64_t> page_ids;
  {
    Statement::UsageHandle usage(&page_list_query_);
    StoreResult result = page_list_query_.Bind(1, found->second);
    if (!result.ok()) return result;
    while ((result = page_list_query_.Step()).code == kStoreRow)
      page_ids.push_back(page_list_query_.ValueInt64(0));
    if (!result.ok()) return result;
  }
  // The inner scope has already reset the page-list statement for the next Open. The pager gets a
  // copy of page_query_ that shares its prepared statement.
  if (!OpenPager(page_query_, std::move(page_ids), stream).ok())
    return {kStoreFailure, "Cannot open stream"};
  return kStoreOk;
}

StoreResult LegacyFile::GetKeys(std::vector<const std::string*>* keys) {
  ListNames(values_, keys);
  return kStoreOk;
}

StoreResult LegacyFile::GetStreams(std::vector<const std::string*>* streams) {
  ListNames(streams_, streams);
  return kStoreOk;
}

}  // namespace nimbrel::d7::backend::rux
