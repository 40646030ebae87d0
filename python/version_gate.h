// The interpreter version check of the module entry; free of Python headers
// so it can be tested on its own.
#pragma once

#include <cstring>

namespace nimbrel::python {

// The interpreter version this module is built for.
inline constexpr const char kSupportedPythonVersion[] = "3.13";

// True when `version` begins with "3.13" and the next character is not a
// decimal digit (3.13.0 and 3.13.2+ pass; 3.12.4 and 3.130 do not).
inline bool IsSupportedPythonVersion(const char* version) {
  const size_t prefix = sizeof(kSupportedPythonVersion) - 1;
  if (std::strncmp(version, kSupportedPythonVersion, prefix) != 0) return false;
  const char next = version[prefix];
  return !(next >= '0' && next <= '9');
}

}  // namespace nimbrel::python
