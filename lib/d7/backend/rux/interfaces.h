// The three abstractions of the legacy photon-file store:
//   IFile     one open file: a key-value set of named values plus named streams
//   IStream   one paged byte stream of a file
//   IBackend  the key-value table under a version-2 file
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/d7/backend/rux/store_result.h"

namespace nimbrel::d7::backend::rux {

enum class SeekOrigin { kBegin, kCurrent, kEnd };

class IStream {
 public:
  virtual ~IStream() = default;
  // Bytes read (short at the end of the stream or on a failure), -1 when not open.
  virtual int32_t Read(void* destination, int32_t count) = 0;
  // Bytes written, -1 when not open.
  virtual int32_t Write(const void* source, int32_t count) = 0;
  virtual int64_t Length() = 0;
  virtual int64_t Position() = 0;
  // From the end the offset counts backwards. Returns the new position.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual StoreResult Flush() = 0;
};

class IFile {
 public:
  virtual ~IFile() = default;
  virtual StoreResult Delete(const std::string& key) = 0;
  virtual StoreResult Get(const std::string& key, std::string* value) = 0;
  virtual StoreResult Put(const std::string& key, const std::string& value) = 0;
  virtual StoreResult Open(const std::string& name, std::unique_ptr<IStream>* stream) = 0;
  // The names point into the file object and stay valid while it lives
  // (and no entry is added or removed).
  virtual StoreResult GetKeys(std::vector<const std::string*>* keys) = 0;
  virtual StoreResult GetStreams(std::vector<const std::string*>* streams) = 0;
};

// Fills `names` with pointers to the keys of a name map (for GetKeys and
// GetStreams), in the map's order.
template <typename Map>
void ListNames(const Map& map, std::vector<const std::string*>* names) {
  names->clear();
  names->reserve(map.size());
  for (const auto& entry : map) names->push_back(&entry.first);
}

class IBackend {
 public:
  virtual ~IBackend() = default;
  virtual StoreResult Initialize() = 0;
  virtual StoreResult Begin() = 0;
  virtual StoreResult Commit() = 0;
  virtual StoreResult Rollback() = 0;
  // A null value deletes the key.
  virtual StoreResult Put(int64_t key, const std::string* value) = 0;
  virtual StoreResult Get(int64_t key, std::string* value) = 0;
  // Keys in [low, high], ascending.
  virtual StoreResult GetRange(int64_t low, int64_t high, std::vector<int64_t>* keys) = 0;
};

// Opens an existing file read-only (mode 0), opens or creates it read-write
// (mode 1), or creates a new file and refuses an existing one (mode 2). The
// layout version is detected from the tables the file holds.
enum class OpenMode { kRead = 0, kReadWrite = 1, kCreateNew = 2 };
StoreResult OpenImpl(const std::string& path, std::unique_ptr<IFile>* file, OpenMode mode);
inline StoreResult OpenRead(const std::string& path, std::unique_ptr<IFile>* file) {
  return OpenImpl(path, file, OpenMode::kRead);
}

}  // namespace nimbrel::d7::backend::rux
