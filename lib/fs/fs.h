// Thin layer over the operating system's files and directories.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/base/date_time.h"
#include "lib/base/status.h"

namespace nimbrel::fs {

struct StatInfo {
  bool is_directory = false;
  bool is_symlink = false;  // always false from Stat, which follows links
  bool is_regular = false;
  uint64_t size = 0;
  base::DateTime change_time;
  base::DateTime modify_time;
  uint32_t mode = 0;
};

// True when Stat of the path succeeds.
bool Exists(const std::string& path);
// fopen with the mode text as given; the caller closes the stream.
FILE* OpenFile(const std::string& path, const std::string& mode);
// Creates one directory (mode 0755); parents are not created.
Status MakeDirectory(const std::string& path);
// Unlinks the path, or removes it as an empty directory.
Status Remove(const std::string& path);
// stat(2), following symbolic links; info is left unchanged on failure.
Status Stat(const std::string& path, StatInfo* info);

}  // namespace nimbrel::fs
