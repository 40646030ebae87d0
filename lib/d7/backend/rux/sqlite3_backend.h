// SQLite3Backend: the key-value table of a version-2 file.
//
// One table rux_backend(key INTEGER PRIMARY KEY, value BLOB). Every value is
// byte-shuffled and then compressed with raw snappy before it is stored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/d7/backend/rux/database.h"
#include "lib/d7/backend/rux/interfaces.h"

namespace nimbrel::d7::backend::rux {

class SQLite3Backend : public IBackend {
 public:
  explicit SQLite3Backend(std::shared_ptr<Database> database) : database_(std::move(database)) {}

  // Busy timeout, pragmas, the table, and the prepared statements.
  StoreResult Initialize() override;
  StoreResult Begin() override;
  StoreResult Commit() override;
  StoreResult Rollback() override;
  StoreResult Put(int64_t key, const std::string* value) override;
  // -6 when the key has no row, -8 when its value does not decompress.
  StoreResult Get(int64_t key, std::string* value) override;
  StoreResult GetRange(int64_t low, int64_t high, std::vector<int64_t>* keys) override;

  // The stored form of a value and back; exposed for tests and tools.
  // `scratch`, when given, is reused for the decompressed bytes.
  static std::string Encode(const std::string& value);
  static StoreResult Decode(std::string_view stored, std::string* value,
                            std::string* scratch = nullptr);

 private:
  std::shared_ptr<Database> database_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  Statement insert_;
  Statement delete_;
  Statement select_;
  Statement range_;
  std::string scratch_;  // decompressed bytes of the last value read
};

}  // namespace nimbrel::d7::backend::rux
