// Lists the entries of one directory, in the order the system returns them.
//
//   DirectoryWalker walker;
//   Status s = walker.Begin(dir);
//   while (s.ok() && (s = walker.Next()).ok()) Use(walker.name(), walker.stat_info());
//   // s.code() == StatusCode::EndOfFile once the listing is complete
#pragma once

#include <memory>
#include <string>

#include "lib/base/status.h"
#include "lib/fs/fs.h"

namespace nimbrel::fs {

class DirectoryWalkerImpl;

class DirectoryWalker {
 public:
  DirectoryWalker();
  ~DirectoryWalker();
  DirectoryWalker(const DirectoryWalker&) = delete;
  DirectoryWalker& operator=(const DirectoryWalker&) = delete;

  // Opens `path` for listing; reads no entry yet.
  Status Begin(const std::string& path);
  // Moves to the next entry other than "." and "..". EndOfFile when none remain.
  Status Next();

  const std::string& name() const;
  const StatInfo& stat_info() const;

 private:
  std::unique_ptr<DirectoryWalkerImpl> impl_;
};

}  // namespace nimbrel::fs
