/*
 * Stores the entries and streams of a version-2 file as keys of one backend table.
 * FileV2::Initialize first initialises the backend, then scans the entry-name and stream-name
 * spaces into in-memory maps from name to id. Get, Put, Delete and Open consult these maps and
 * touch the backend only for the keys they need. Put and Delete write a name key and a value key
 * in one transaction. Each opened stream is a StreamV2 whose pages live at keys of space 100 +
 * stream id.
 */
#include "lib/d7/backend/rux/file_v2.h"

#include <algorithm>

namespace nimbrel::d7::backend::rux {
StreamV2::~StreamV2() { StoreIfDirty(); }

StoreResult StreamV2::Initialize() {
  std::vector<int64_t> pages;
  // The range from index 0 to kKeyIndexMask covers every key of the space, so the number of keys
  // found is the page count.
  StoreResult result =
      backend_->GetRange(MakeKey(space_, 0), MakeKey(space_, kKeyIndexMask), &pages);
  if (!result.ok()) return result;
  // Pages are taken to be numbered 0 to n - 1 without gaps.
  if (!InitializePages(static_cast<int64_t>(pages.size())).ok()) return kStoreInvalidFile;
  return kStoreOk;
}

StoreResult StreamV2::LoadPage(int64_t index, std::string* buffer) {
  return backend_->Get(MakeKey(space_, index), buffer);
}

StoreResult StreamV2::StorePage(int64_t index, const std::string& buffer) {
  return backend_->Put(MakeKey(space_, index), &buffer);
}

StoreResult FileV2::Initialize() {
  StoreResult result = backend_->Initialize();
  if (!result.ok()) return result;
  result = ReadMap(kEntryNameSpace, &keys_);
  if (!result.ok()) return result;
  return ReadMap(kStreamNameSpace, &streams_);
}

StoreResult FileV2::ReadMap(int64_t space, Map* map) {
  std::vector<int64_t> keys;
  // Keys arrive ascending, so when two keys carry the same name the higher id wins. last_id still
  // takes the largest id, so a new id is always above every id seen here.
  StoreResult result = backend_->GetRange(MakeKey(space, 0), MakeKey(space, kKeyIndexMask), &keys);
  if (!result.ok()) return result;
  map->ids.clear();
  map->last_id = 0;
  std::string name;
  for (const int64_t key : keys) {
    result = backend_->Get(key, &name);
    if (!result.ok()) return result;
    const int64_t id = key & kKeyIndexMask;
    map->ids[name] = id;
    map->last_id = std::max(map->last_id, id);
  }
  return kStoreOk;
}

StoreResult FileV2::Get(const std::string& key, std::string* value) {
  const auto found = keys_.ids.find(key);
  if (found == keys_.ids.end()) return kStoreNoSuchKey;
  return backend_->Get(MakeKey(kEntryValueSpace, found->second), value);
}

StoreResult FileV2::Put(const std::string& key, const std::string& value) {
  const auto found = keys_.ids.find(key);
  const bool is_new = found == keys_.ids.end();
  const int64_t id = is_new ? keys_.last_id + 1 : found->second;
  // The index must fit the 42 bits below the space.
  if (id > kKeyIndexMask) return kStoreFailure;
  StoreResult result = backend_->Begin();
  if (result.ok()) result = backend_->Put(MakeKey(kEntryNameSpace, id), &key);
  if (result.ok()) result = backend_->Put(MakeKey(kEntryValueSpace, id), &value);
  if (result.ok()) result = backend_->Commit();
  if (!result.ok()) {
    backend_->Rollback();
    return result;
  }
  // The map changes only after the commit, so it still matches the table when any step fails.
  if (is_new) {
    keys_.ids.emplace(key, id);
    keys_.last_id = id;
  }
  return kStoreOk;
}

StoreResult FileV2::Delete(const std::string& key) {
  const auto found = keys_.ids.find(key);
  if (found == keys_.ids.end()) return kStoreNoSuchKey;
  const int64_t id = found->second;
  StoreResult result = backend_->Begin();
  if (result.ok()) result = backend_->Put(MakeKey(kEntryNameSpace, id), nullptr);
  if (result.ok()) result = backend_->Put(MakeKey(kEntryValueSpace, id), nullptr);
  if (result.ok()) result = backend_->Commit();
  if (!result.ok()) {
    backend_->Rollback();
    return result;
  }
  keys_.ids.erase(found);
  return kStoreOk;
}

StoreResult FileV2::Open(const std::string& name, std::unique_ptr<IStream>* stream) {
  auto found = streams_.ids.find(name);
  if (found == streams_.ids.end()) {
    const int64_t id = streams_.last_id + 1;
    // Ids stop at 2097151 - 100 = 2097051, so the space stays at most 2^21 - 1 and the shift by 42
    // in MakeKey stays below 2^63.
    if (id > kLastKeySpace - kFirstStreamSpace) return kStoreFailure;
    // This name key is written outside a transaction. It and the map entry remain even if the
    // stream then fails to initialise.
    StoreResult result = backend_->Put(MakeKey(kStreamNameSpace, id), &name);
    if (!result.ok()) return result;
    found = streams_.ids.emplace(name, id).first;
    streams_.last_id = id;
  }
  // A damaged name table may hold ids that no key space can take.
  if (found->second > kLastKeySpace - kFirstStreamSpace) return kStoreFailure;
  auto opened = std::make_unique<StreamV2>(backend_, kFirstStreamSpace + found->second);
  StoreResult result = opened->Initialize();
  if (!result.ok()) return result;
  *stream = std::move(opened);
  return kStoreOk;
}

StoreResult FileV2::GetKeys(std::vector<const std::string*>* keys) {
  ListNames(keys_.ids, keys);
  return kStoreOk;
}

StoreResult FileV2::GetStreams(std::vector<const std::string*>* streams) {
  ListNames(streams_.ids, streams);
  return kStoreOk;
}

}  // namespace nimbrel::d7::backend::rux
