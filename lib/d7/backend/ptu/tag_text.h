// Text of string tags as UTF-8: tag strings are stored either as
// Windows-1252 ("ANSI") or as UTF-16 little-endian, while attributes are
// UTF-8 everywhere in the vault (the seven format refuses anything else).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbrel::d7::backend::ptu {

// Windows-1252 bytes as UTF-8. The five byte values the code page leaves
// undefined become the control characters of the same number.
std::string AnsiToUtf8(const uint8_t* bytes, size_t size);

// UTF-16LE code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(const uint8_t* bytes, size_t units);

}  // namespace nimbrel::d7::backend::ptu
