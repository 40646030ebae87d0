// LogReader: reads records of the block log framing (see log_format.h) from a
// read-only mapping of the whole file. Reading is const and may run on
// several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/slice.h"
#include "lib/base/status.h"
#include "lib/mmap/memory_mapped_file.h"

namespace nimbrel::d7::backend::seven {

class LogReader {
 public:
  LogReader();
  ~LogReader();
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // Maps `path`, replacing any earlier mapping.
  Status Open(const std::string& path);

  // Reads the first record that begins at or after `offset` into *out. On
  // success *next (if given) receives the offset just past the record.
  Status Read(int64_t offset, std::string* out, int64_t* next = nullptr) const;
  // Like Read, but leaves the record in the mapping: *pieces receives its
  // fragments' data in order, as views of the mapped file.
  Status ReadPieces(int64_t offset, std::vector<base::Slice>* pieces,
                    int64_t* next = nullptr) const;
  Status ReadBlock(uint64_t block, std::string* out, int64_t* next = nullptr) const;

  uint64_t file_size_in_bytes() const;
  uint64_t file_size_in_blocks() const;

 private:
  std::unique_ptr<mmap::MemoryMappedFile> mapping_;
};

}  // namespace nimbrel::d7::backend::seven
