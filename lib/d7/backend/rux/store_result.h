// StoreResult: the outcome of every operation of the legacy photon-file store.
//
// The store speaks in signed 32-bit codes (0 or positive for success,
// negative for failure), optionally with a fixed message; the vault above
// turns them into Status values.
#pragma once

#include <cstdint>

namespace nimbrel::d7::backend::rux {

enum StoreCode : int32_t {
  kStoreOk = 0,
  kStoreFailure = -1,     // SQLite failure, missing stream, undecodable data
  kStoreFileExists = -2,  // a new file was requested but one exists
  kStoreFileNotFound = -3,
  kStoreInvalidFile = -4,  // database cannot be opened, pages cannot be loaded
  kStoreBusy = -5,
  kStoreNoSuchKey = -6,
  kStoreCorruptValue = -8,  // a stored value cannot be decompressed
  kStoreNotSupported = -9,  // writing a read-only layout
  kStoreFull = -10,
};

// SQLite step results that pass through unchanged.
constexpr int32_t kStoreRow = 100;
constexpr int32_t kStoreDone = 101;

struct StoreResult {
  StoreResult() = default;
  // Implicit on purpose: most operations just return a code.
  StoreResult(int32_t result_code, const char* text = nullptr) : code(result_code), message(text) {}

  bool ok() const { return code >= 0; }

  int32_t code = kStoreOk;
  const char* message = nullptr;  // static text or null
};

}  // namespace nimbrel::d7::backend::rux
