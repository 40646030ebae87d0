// MemoryMappedFile: owns one shared mapping of a file and its descriptor.
#pragma once

#include <cstddef>
#include <string>

#include "lib/base/status.h"

namespace nimbrel::mmap {

class MemoryMappedFile {
 public:
  ~MemoryMappedFile();
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;

  // Maps [offset, size) of `path`; size 0 means the whole file. Writable
  // mappings create a missing file of `size` bytes. offset must be a multiple
  // of the page size. On success *out owns the new mapping.
  static Status Open(const std::string& path, bool read_only, size_t offset, size_t size,
                     MemoryMappedFile** out);

  void* address() const { return address_; }
  size_t length() const { return length_; }

 private:
  MemoryMappedFile(void* address, size_t length, int fd)
      : address_(address), length_(length), fd_(fd) {}

  void* address_;
  size_t length_;
  int fd_;
};

}  // namespace nimbrel::mmap
