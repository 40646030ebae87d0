/*
 * Converts tag strings to UTF-8. AnsiToUtf8 maps each byte to one code point and remaps only
 * 0x80..0x9F through the table. Utf16LeToUtf8 assembles 16-bit units and joins surrogate pairs.
 * Both encode their code points through AppendUtf8.
 */
#include "lib/d7/backend/ptu/tag_text.h"

namespace nimbrel::d7::backend::ptu {
namespace {

// Code points of bytes 0x80..0x9F; the rest of Windows-1252 equals Latin-1.
constexpr uint16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Picks 1 to 4 bytes by range: 0xE9 is below 0x800 and gives 0xC3 0xA9.
void AppendUtf8(uint32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

}  // namespace

std::string AnsiToUtf8(const uint8_t* bytes, size_t size) {
  std::string out;
  // Each input byte yields at least one output byte, so this reservation is a lower bound.
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = bytes[i];
    // Bytes below 0x80 and from 0xA0 up pass through as the same code point.
    AppendUtf8(byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : byte, &out);
  }
  return out;
}

std::string Utf16LeToUtf8(const uint8_t* bytes, size_t units) {
  std::string out;
  out.reserve(units);
  const auto unit_at = [bytes](size_t i) -> uint32_t {
    // The low byte comes first.
    return bytes[2 * i] | (bytes[2 * i + 1] << 8);
  };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t unit = unit_at(i);
    if (IsHighSurrogate(unit) && i + 1 < units && IsLowSurrogate(unit_at(i + 1))) {
      // For example, the units 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, a
      // four-byte sequence, and both units are consumed.
      AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (unit_at(i + 1) - 0xDC00), &out);
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8(0xFFFD, &out);
    } else {
      AppendUtf8(unit, &out);
    }
  }
  return out;
}

}  // namespace nimbrel::d7::backend::ptu
