// Opening a legacy photon file and telling its layout version.
#include "lib/d7/backend/rux/file_v0.h"
#include "lib/d7/backend/rux/file_v1.h"
#include "lib/d7/backend/rux/file_v2.h"
#include "lib/d7/backend/rux/interfaces.h"
#include "lib/d7/backend/rux/sqlite3_backend.h"
#include "lib/fs/fs.h"

namespace nimbrel::d7::backend::rux {
namespace {

// Runs the layout's Initialize and moves the object into *file only on success, so on failure
// *file keeps the empty state OpenImpl gave it and the object is destroyed on return.
template <typename File>
StoreResult InitializeInto(std::unique_ptr<File> opened, std::unique_ptr<IFile>* file) {
  StoreResult result = opened->Initialize();
  if (!result.ok()) return result;  // the half-built file object goes here
  *file = std::move(opened);
  return kStoreOk;
}

}  // namespace

// *file is reset before any check, so every failing return leaves it empty; existence is tested
// first because it decides both the mode checks and whether the layout is probed at all.
StoreResult OpenImpl(const std::string& path, std::unique_ptr<IFile>* file, OpenMode mode) {
  const bool exists = fs::Exists(path);
  file->reset();
  if (exists && mode == OpenMode::kCreateNew) return {kStoreFileExists, "File already exists"};
  if (!exists && mode == OpenMode::kRead) return {kStoreFileNotFound, "File not found"};

  auto database = std::make_shared<Database>();
  if (!database->Open(path, mode == OpenMode::kRead).ok())
    return {kStoreInvalidFile, "Invalid file"};

  // Version 2 keeps everything in rux_backend; version 1 has rux_lists_data.
  Statement probe;
  // Only an existing file without a rux_backend table is treated as legacy: one without
  // rux_lists_data as well is version 0, otherwise version 1; a file that did not exist always
  // gets the version 2 layout.
  if (exists && !database->Prepare("SELECT * FROM rux_backend", &probe).ok()) {
    if (!database->Prepare("SELECT data FROM rux_lists_data", &probe).ok())
      return InitializeInto(std::make_unique<FileV0>(database), file);
    return InitializeInto(std::make_unique<FileV1>(database), file);
  }
  // Drops whatever statement the probe prepared before the database is shared with the version 2
  // backend.
  probe = Statement();
  auto backend = std::make_shared<SQLite3Backend>(database);
  return InitializeInto(std::make_unique<FileV2>(backend), file);
}

}  // namespace nimbrel::d7::backend::rux
