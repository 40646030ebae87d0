// LegacyFile and ListPager: what the read-only layouts (versions 0 and 1)
// share. Such a file is a key-value table, a stream table and a table of
// compressed pages; a stream's page list is read once when it is opened, in
// the order SQLite returns the rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/d7/backend/rux/database.h"
#include "lib/d7/backend/rux/interfaces.h"
#include "lib/d7/backend/rux/page_stream.h"

namespace nimbrel::d7::backend::rux {

// The queries of one layout; each page query binds a page id to ?1.
struct LegacyQueries {
  const char* key_values;  // column 0 key, column 1 value
  const char* streams;     // column 0 id, column 1 name
  const char* page_list;   // pages of the stream id bound to ?1
  const char* page;        // column 0: the page's stored bytes
};

// A read-only pager over a stream's page list. Derived classes turn the
// stored bytes of a page into its content with `LoadPage`.
template <typename Derived>
class ListPager : public PageStream<Derived> {
 public:
  ListPager(int64_t page_size, Statement page_query, std::vector<int64_t> page_ids)
      : PageStream<Derived>(page_size),
        page_query_(std::move(page_query)),
        page_ids_(std::move(page_ids)) {}

  StoreResult Initialize() { return this->InitializePages(static_cast<int64_t>(page_ids_.size())); }

  int32_t Write(const void*, int32_t) override { return kStoreNotSupported; }
  StoreResult StorePage(int64_t, const std::string&) { return kStoreNotSupported; }

 protected:
  // The stored bytes of page `index` of the list.
  StoreResult FetchPage(int64_t index, std::string* stored) {
    if (index < 0 || index >= static_cast<int64_t>(page_ids_.size())) return kStoreFailure;
    Statement::UsageHandle usage(&page_query_);
    StoreResult result = page_query_.Bind(1, page_ids_[static_cast<size_t>(index)]);
    if (!result.ok()) return result;
    if (page_query_.Step().code != kStoreRow) return kStoreFailure;
    *stored = page_query_.ValueBlob(0);
    return kStoreOk;
  }

 private:
  Statement page_query_;  // shared with the file object
  std::vector<int64_t> page_ids_;
};

// Builds a pager of type Pager and initializes it; *stream is set on success.
template <typename Pager>
StoreResult OpenListPager(Statement page_query, std::vector<int64_t> page_ids,
                          std::unique_ptr<IStream>* stream) {
  auto pager = std::make_unique<Pager>(std::move(page_query), std::move(page_ids));
  StoreResult result = pager->Initialize();
  if (!result.ok()) return result;
  *stream = std::move(pager);
  return kStoreOk;
}

class LegacyFile : public IFile {
 public:
  LegacyFile(std::shared_ptr<Database> database, const LegacyQueries& queries)
      : database_(std::move(database)), queries_(queries) {}

  // Loads the key-value set and the stream list and prepares the page queries.
  StoreResult Initialize();

  // Read-only layouts: -9.
  StoreResult Delete(const std::string& key) override;
  StoreResult Put(const std::string& key, const std::string& value) override;
  // -6 for a key that is not there.
  StoreResult Get(const std::string& key, std::string* value) override;
  // -1 "Stream not found" or "Cannot open stream".
  StoreResult Open(const std::string& name, std::unique_ptr<IStream>* stream) override;
  StoreResult GetKeys(std::vector<const std::string*>* keys) override;
  StoreResult GetStreams(std::vector<const std::string*>* streams) override;

 protected:
  // How a layout stores keys, values and stream names. A compressed value
  // that would decode to more than `max_length` bytes is refused; values
  // stored as they are need no bound.
  virtual std::string DecodeName(const std::string& stored) const = 0;
  virtual StoreResult DecodeValue(const std::string& stored, size_t max_length,
                                  std::string* value) const = 0;
  // Builds and initializes the layout's pager over the given page ids.
  virtual StoreResult OpenPager(Statement page_query, std::vector<int64_t> page_ids,
                                std::unique_ptr<IStream>* stream) const = 0;

 private:
  StoreResult LoadKV();
  StoreResult LoadStreams();

  std::shared_ptr<Database> database_;
  const LegacyQueries queries_;
  Statement page_list_query_;
  Statement page_query_;
  std::unordered_map<std::string, std::string> values_;
  std::unordered_map<std::string, int64_t> streams_;
};

}  // namespace nimbrel::d7::backend::rux
