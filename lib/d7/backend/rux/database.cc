/*
 * Wraps one SQLite connection and its prepared statements behind StoreResult codes. Database::Open
 * makes a connection held by shared pointer, and Prepare compiles SQL into a Statement that keeps
 * its own reference to that connection. Statement methods forward to the matching sqlite3 calls
 * and turn their codes into store codes through MapSqliteCode. Each method returns a failure code,
 * or an empty or zero value, when its object holds no handle.
 */
#include "lib/d7/backend/rux/database.h"

#include <sqlite3.h>

#include <climits>

namespace nimbrel::d7::backend::rux {
namespace {

// Masks off the extended-code bits first, so SQLITE_BUSY_SNAPSHOT (517, and 517 & 0xff = 5) is
// reported as busy. Only six primary codes are told apart; every other code becomes failure.
StoreResult MapSqliteCode(int code) {
  switch (code & 0xff) {
    case SQLITE_OK:
      return kStoreOk;
    case SQLITE_ROW:
      return kStoreRow;
    case SQLITE_DONE:
      return kStoreDone;
    case SQLITE_BUSY:
      return kStoreBusy;
    case SQLITE_FULL:
      return kStoreFull;
    default:
      return kStoreFailure;
  }
}

}  // namespace

StoreResult Database::Open(const std::string& path, bool read_only) {
  const int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // Even a failed open may hand back a handle that must be closed.
  std::shared_ptr<sqlite3> owner(handle, [](sqlite3* db) { sqlite3_close(db); });
  // On failure the object keeps its earlier connection and read-only flag.
  if (code != SQLITE_OK || handle == nullptr) return kStoreFailure;
  connection_ = std::move(owner);
  read_only_ = read_only;
  return kStoreOk;
}

StoreResult Database::BusyTimeout(int milliseconds) {
  if (!connection_) return kStoreFailure;
  return sqlite3_busy_timeout(connection_.get(), milliseconds) == SQLITE_OK ? kStoreOk
                                                                            : kStoreFailure;
}

StoreResult Database::Execute(const char* sql) {
  if (!connection_) return kStoreFailure;
  const int code = sqlite3_exec(connection_.get(), sql, nullptr, nullptr, nullptr);
  if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return code;
  return kStoreFailure;
}

StoreResult Database::Prepare(const char* sql, Statement* statement) {
  if (!connection_) return kStoreFailure;
  sqlite3_stmt* handle = nullptr;
  const int code = sqlite3_prepare_v2(connection_.get(), sql, -1, &handle, nullptr);
  std::shared_ptr<sqlite3_stmt> owner(handle, [](sqlite3_stmt* s) { sqlite3_finalize(s); });
  if (code != SQLITE_OK || handle == nullptr) return kStoreFailure;
  // Statement declares statement_ after connection_, so on destruction the statement is finalised
  // before this connection reference is released.
  statement->connection_ = connection_;
  statement->statement_ = std::move(owner);
  return kStoreOk;
}

// The results of clearing and resetting are not checked.
Statement::UsageHandle::~UsageHandle() {
  statement_->ClearBindings();
  statement_->Reset();
}

StoreResult Statement::Bind(int index, const void* blob, size_t length) {
  if (!statement_) return kStoreFailure;
  if (length > static_cast<size_t>(INT_MAX)) return kStoreFailure;
  // SQLite binds NULL for a null pointer; an empty value is still a blob.
  static const char kEmpty = 0;
  const void* data = blob != nullptr ? blob : &kEmpty;
  return MapSqliteCode(
      sqlite3_bind_blob(statement_.get(), index, data, static_cast<int>(length), SQLITE_STATIC));
}

StoreResult Statement::Bind(int index, int64_t value) {
  if (!statement_) return kStoreFailure;
  return MapSqliteCode(sqlite3_bind_int64(statement_.get(), index, value));
}

StoreResult Statement::ClearBindings() {
  if (!statement_) return kStoreFailure;
  return MapSqliteCode(sqlite3_clear_bindings(statement_.get()));
}

StoreResult Statement::Step() {
  if (!statement_) return kStoreFailure;
  return MapSqliteCode(sqlite3_step(statement_.get()));
}

StoreResult Statement::Reset() {
  if (!statement_) return kStoreFailure;
  return MapSqliteCode(sqlite3_reset(statement_.get()));
}

// Copies the bytes, so the result outlives the next Step or Reset.
std::string Statement::ValueBlob(int column) const { return std::string(ValueBlobView(column)); }

std::string_view Statement::ValueBlobView(int column) const {
  if (!statement_) return {};
  const void* data = sqlite3_column_blob(statement_.get(), column);
  const int length = sqlite3_column_bytes(statement_.get(), column);
  // A NULL column and a zero-length blob both give an empty view.
  if (data == nullptr || length <= 0) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<size_t>(length));
}

int64_t Statement::ValueInt64(int column) const {
  if (!statement_) return 0;
  return sqlite3_column_int64(statement_.get(), column);
}

}  // namespace nimbrel::d7::backend::rux
