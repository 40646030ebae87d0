// OpenOptions: how Open treats the path and which backend serves it.
#pragma once

#include <string>

namespace nimbrel::d7 {

struct OpenOptions {
  bool fail_if_exists = false;     // refuse a path that exists
  bool create_if_missing = false;  // create a new vault, deleting what is at the path
  bool read_only = true;
  std::string backend;          // empty: try the backends in turn
  std::string backend_options;  // free text for the backend
};

}  // namespace nimbrel::d7
