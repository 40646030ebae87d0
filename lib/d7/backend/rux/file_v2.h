// FileV2: a version-2 file, kept entirely in the key-value table of an
// IBackend. A 64-bit key is (space << 42) | index:
//   space 1         entry id   -> entry name
//   space 2         entry id   -> entry value
//   space 3         stream id  -> stream name
//   space 100 + id  page index -> page bytes (262144 per page but the last)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/d7/backend/rux/interfaces.h"
#include "lib/d7/backend/rux/page_stream.h"

namespace nimbrel::d7::backend::rux {

constexpr int kKeySpaceShift = 42;
constexpr int64_t kKeyIndexMask = (int64_t{1} << kKeySpaceShift) - 1;
constexpr int64_t kEntryNameSpace = 1;
constexpr int64_t kEntryValueSpace = 2;
constexpr int64_t kStreamNameSpace = 3;
constexpr int64_t kFirstStreamSpace = 100;
constexpr int64_t kLastKeySpace = (int64_t{1} << 21) - 1;
constexpr int64_t kPageSizeV2 = 262144;

inline int64_t MakeKey(int64_t space, int64_t index) { return (space << kKeySpaceShift) | index; }

class StreamV2 : public PageStream<StreamV2> {
 public:
  StreamV2(std::shared_ptr<IBackend> backend, int64_t space)
      : PageStream(kPageSizeV2), backend_(std::move(backend)), space_(space) {}
  // Stores a dirty page; the result is dropped.
  ~StreamV2() override;

  // Finds the stream's pages (0 to n - 1) and loads the first and last; -4
  // when a page cannot be loaded.
  StoreResult Initialize();

  StoreResult LoadPage(int64_t index, std::string* buffer);
  StoreResult StorePage(int64_t index, const std::string& buffer);

 private:
  std::shared_ptr<IBackend> backend_;
  int64_t space_;
};

class FileV2 : public IFile {
 public:
  // Names to ids, plus the largest id seen so far.
  struct Map {
    std::unordered_map<std::string, int64_t> ids;
    int64_t last_id = 0;
  };

  explicit FileV2(std::shared_ptr<IBackend> backend) : backend_(std::move(backend)) {}

  // Initializes the backend and reads both name maps.
  StoreResult Initialize();

  StoreResult Delete(const std::string& key) override;
  StoreResult Get(const std::string& key, std::string* value) override;
  StoreResult Put(const std::string& key, const std::string& value) override;
  // Creates the stream when its name is new.
  StoreResult Open(const std::string& name, std::unique_ptr<IStream>* stream) override;
  StoreResult GetKeys(std::vector<const std::string*>* keys) override;
  StoreResult GetStreams(std::vector<const std::string*>* streams) override;

 private:
  StoreResult ReadMap(int64_t space, Map* map);

  std::shared_ptr<IBackend> backend_;
  Map keys_;
  Map streams_;
};

}  // namespace nimbrel::d7::backend::rux
