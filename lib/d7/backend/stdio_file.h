// StdioFile: an owning handle of a standard I/O stream, closed when the handle
// goes out of scope, so every path out of a function releases its file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "lib/fs/fs.h"

namespace nimbrel::d7::backend {

struct StdioFileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using StdioFile = std::unique_ptr<FILE, StdioFileCloser>;

// fopen through the files layer; an empty handle when the file cannot be opened.
inline StdioFile OpenFile(const std::string& path, const char* mode) {
  return StdioFile(fs::OpenFile(path, mode));
}

}  // namespace nimbrel::d7::backend
