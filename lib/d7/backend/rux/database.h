// Database and Statement: shared owners of one SQLite connection and of its
// prepared statements. A statement keeps its connection alive, so the
// connection is closed only after the last statement made from it is
// finalised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/d7/backend/rux/store_result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nimbrel::d7::backend::rux {

class Statement;

class Database {
 public:
  // Read-only access, or read-write with creation of a missing file.
  StoreResult Open(const std::string& path, bool read_only);
  StoreResult BusyTimeout(int milliseconds);
  // Runs SQL text; OK, ROW and DONE pass through, anything else is -1.
  StoreResult Execute(const char* sql);
  StoreResult Prepare(const char* sql, Statement* statement);

  bool is_open() const { return connection_ != nullptr; }
  bool read_only() const { return read_only_; }

 private:
  std::shared_ptr<sqlite3> connection_;
  bool read_only_ = true;
};

class Statement {
 public:
  // Clears the bindings and resets the statement when the scope ends, so a
  // statement is always ready for its next use.
  class UsageHandle {
   public:
    explicit UsageHandle(Statement* statement) : statement_(statement) {}
    ~UsageHandle();
    UsageHandle(const UsageHandle&) = delete;
    UsageHandle& operator=(const UsageHandle&) = delete;

   private:
    Statement* statement_;
  };

  // The blob is not copied: it must stay alive until the statement is reset.
  StoreResult Bind(int index, const void* blob, size_t length);
  StoreResult Bind(int index, int64_t value);
  StoreResult ClearBindings();
  // ROW (100), DONE (101) and OK pass through; busy -5, full -10, other -1.
  StoreResult Step();
  StoreResult Reset();
  std::string ValueBlob(int column) const;
  // The column's bytes in place; valid until the next Step or Reset.
  std::string_view ValueBlobView(int column) const;
  int64_t ValueInt64(int column) const;

 private:
  friend class Database;

  std::shared_ptr<sqlite3> connection_;
  std::shared_ptr<sqlite3_stmt> statement_;
};

}  // namespace nimbrel::d7::backend::rux
