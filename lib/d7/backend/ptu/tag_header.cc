/*
 * Parses the tagged header of a time-tagged photon file into tags in file order, plus a map from
 * name to position. Parse checks the magic and keeps the printable prefix of the version, then
 * walks the 48-byte tags. ReadInlineValue decodes the types held in a tag's own value field. When
 * it declines, that field is a byte count, and ReadTrailingValue decodes the bytes that follow the
 * tag. Every value also gets a text form through FloatText, DateText and the tag_text converters.
 * Find, FindInteger and FindNumber look tags up by their full name, including any "[index]"
 * suffix.
 */
#include "lib/d7/backend/ptu/tag_header.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "lib/base/date_time.h"
#include "lib/base/unaligned.h"
#include "lib/d7/backend/ptu/tag_text.h"

namespace nimbrel::d7::backend::ptu {
namespace {

constexpr size_t kVersionSize = 8;
constexpr size_t kTagSize = 48;
constexpr size_t kNameSize = 32;

// Type codes of the tag values.
constexpr uint32_t kTypeEmpty = 0xFFFF0008;
constexpr uint32_t kTypeBool = 0x00000008;
constexpr uint32_t kTypeInteger = 0x10000008;
constexpr uint32_t kTypeBitSet = 0x11000008;
constexpr uint32_t kTypeColor = 0x12000008;
constexpr uint32_t kTypeFloat = 0x20000008;
constexpr uint32_t kTypeDate = 0x21000008;
constexpr uint32_t kTypeFloatArray = 0x2001FFFF;
constexpr uint32_t kTypeAnsiString = 0x4001FFFF;
constexpr uint32_t kTypeWideString = 0x4002FFFF;
constexpr uint32_t kTypeBlob = 0xFFFFFFFF;

// Dates count days from 1899-12-30; DateTime counts ticks from 0001-01-01.
constexpr int64_t kDaysFrom0001To1899 = 693593;
// The days of 0001-01-01 and 9999-12-31 in the file's count.
constexpr double kFirstDay = -693593.0;
constexpr double kLastDay = 2958466.0;

std::string FloatText(double value) { return fmt::format("{:.17g}", value); }

// "YYYY-MM-DDThh:mm:ss.mmm"; a number outside the years 1 to 9999 is shown
// as the number itself.
std::string DateText(double days) {
  // The negated test also sends NaN to FloatText, because every comparison with NaN is false.
  if (!(days >= kFirstDay && days < kLastDay)) return FloatText(days);
  // Rounded to the millisecond the text shows: a double holds the day count
  // to about a microsecond, so truncating could lose a whole millisecond.
  constexpr int64_t kMillisecondsPerDay =
      base::DateTime::kTicksPerDay / base::DateTime::kTicksPerMillisecond;
  // For example, 1.5 days is 129,600,000 milliseconds, which is noon on 1899-12-31.
  const auto milliseconds = static_cast<int64_t>(std::round(days * kMillisecondsPerDay));
  std::string text = base::DateTime(milliseconds * base::DateTime::kTicksPerMillisecond +
                                    kDaysFrom0001To1899 * base::DateTime::kTicksPerDay)
                         .ToString();
  // A year written with fewer than four digits before its '-' gets leading zeros: a three-digit
  // year gets one '0'.
  const size_t year_digits = text.find('-');
  if (year_digits < 4) text.insert(0, 4 - year_digits, '0');
  const size_t space = text.find(' ');
  if (space != std::string::npos) text[space] = 'T';
  return text;
}

// The tag name: printable ASCII up to the first zero byte.
Status ReadName(const uint8_t* field, size_t offset, std::string* name) {
  // A name that fills all 32 bytes has no terminator and is taken whole.
  size_t length = 0;
  while (length < kNameSize && field[length] != 0) ++length;
  for (size_t i = 0; i < length; ++i) {
    if (field[i] < 0x20 || field[i] > 0x7E)
      return Status::InvalidFormat("PTU tag name at byte {0} is not text", offset);
  }
  if (length == 0) return Status::InvalidFormat("PTU tag at byte {0} has no name", offset);
  name->assign(reinterpret_cast<const char*>(field), length);
  return Status();
}

// Fills the value of a tag whose data follow it (`bytes` of them at `data`).
Status ReadTrailingValue(uint32_t type, const uint8_t* data, size_t bytes, Tag* tag) {
  switch (type) {
    case kTypeFloatArray: {
      if (bytes % 8 != 0)
        return Status::InvalidFormat("PTU tag '{0}' holds {1} bytes, not whole floats", tag->name,
                                     bytes);
      tag->kind = Tag::Kind::kFloatArray;
      // Each element is an 8-byte double; 24 bytes give three numbers joined by single spaces.
      for (size_t i = 0; i < bytes; i += 8) {
        if (i > 0) tag->text.push_back(' ');
        tag->text += FloatText(base::LoadUnaligned<double>(data + i));
      }
      return Status();
    }
    case kTypeAnsiString: {
      // The string ends at the first zero byte within the claimed length, and bytes after that
      // zero are ignored.
      const void* end = std::memchr(data, 0, bytes);
      if (end == nullptr)
        return Status::InvalidFormat("PTU tag '{0}' holds a string without terminator", tag->name);
      tag->kind = Tag::Kind::kText;
      tag->text = AnsiToUtf8(data, static_cast<const uint8_t*>(end) - data);
      return Status();
    }
    case kTypeWideString: {
      size_t units = 0;
      while (units < bytes / 2 && (data[2 * units] | data[2 * units + 1]) != 0) ++units;
      if (units == bytes / 2)
        return Status::InvalidFormat("PTU tag '{0}' holds a string without terminator", tag->name);
      tag->kind = Tag::Kind::kText;
      tag->text = Utf16LeToUtf8(data, units);
      return Status();
    }
    case kTypeBlob:
      tag->kind = Tag::Kind::kBlob;
      tag->text = fmt::format("(binary data of {0} bytes, not read)", bytes);
      return Status();
  }
  return Status::InvalidFormat("PTU tag '{0}' has the unknown type 0x{1:08X}", tag->name, type);
}

// Fills the value of a tag held in its 8-byte value field.
bool ReadInlineValue(uint32_t type, const uint8_t* field, Tag* tag) {
  // The same 8 bytes are read both ways up front, and each case uses the reading its type needs.
  const int64_t integer = base::LoadUnaligned<int64_t>(field);
  const double number = base::LoadUnaligned<double>(field);
  switch (type) {
    case kTypeEmpty:
      tag->kind = Tag::Kind::kEmpty;
      return true;
    case kTypeBool:
      tag->kind = Tag::Kind::kBool;
      tag->integer = integer != 0;
      tag->text = integer != 0 ? "True" : "False";
      return true;
    case kTypeInteger:
      tag->kind = Tag::Kind::kInteger;
      tag->integer = integer;
      tag->text = fmt::format("{0}", integer);
      return true;
    // Bit sets and colours are shown unsigned, so all-ones prints as 18446744073709551615 rather
    // than -1.
    case kTypeBitSet:
    case kTypeColor:
      tag->kind = Tag::Kind::kInteger;
      tag->integer = integer;
      tag->text = fmt::format("{0}", static_cast<uint64_t>(integer));
      return true;
    case kTypeFloat:
      tag->kind = Tag::Kind::kFloat;
      tag->number = number;
      tag->text = FloatText(number);
      return true;
    case kTypeDate:
      tag->kind = Tag::Kind::kDate;
      tag->number = number;
      tag->text = DateText(number);
      return true;
  }
  // Unknown types also return false, so Parse reads their field as a byte count before
  // ReadTrailingValue rejects the type.
  return false;
}

}  // namespace

Status TagHeader::Parse(const uint8_t* data, size_t size, TagHeader* header) {
  // The magic and the whole version field must fit before either is read.
  if (size < kMagicSize + kVersionSize || std::memcmp(data, kMagic, kMagicSize) != 0)
    return Status::InvalidFormat("Not a PTU file: no \"PQTTTR\" magic");
  TagHeader parsed;
  const uint8_t* version = data + kMagicSize;
  size_t version_length = 0;
  // Only the printable ASCII run at the start is kept, so zero padding ends the version.
  while (version_length < kVersionSize && version[version_length] >= 0x20 &&
         version[version_length] <= 0x7E)
    ++version_length;
  parsed.version_.assign(reinterpret_cast<const char*>(version), version_length);

  size_t offset = kMagicSize + kVersionSize;
  for (;;) {
    // offset never exceeds size here, because it only grows past checked lengths, so the unsigned
    // subtraction cannot wrap.
    if (size - offset < kTagSize)
      return Status::InvalidFormat("PTU header ends at byte {0} without a Header_End tag", offset);
    const uint8_t* field = data + offset;
    Tag tag;
    NIMBREL_RETURN_IF_ERROR(ReadName(field, offset, &tag.name));
    const int32_t index = base::LoadUnaligned<int32_t>(field + kNameSize);
    const uint32_t type = base::LoadUnaligned<uint32_t>(field + kNameSize + 4);
    const uint8_t* value = field + kNameSize + 8;
    // Header_End is recognised before any index suffix is appended.
    const bool end = tag.name == "Header_End";
    if (index != -1) tag.name += fmt::format("[{0}]", index);
    offset += kTagSize;

    if (!ReadInlineValue(type, value, &tag)) {
      const int64_t bytes = base::LoadUnaligned<int64_t>(value);
      // A negative count, or one beyond what remains, fails before any trailing byte is read: 100
      // bytes claimed with 40 remaining fails here.
      if (bytes < 0 || static_cast<uint64_t>(bytes) > size - offset)
        return Status::InvalidFormat("PTU tag '{0}' claims {1} bytes where {2} remain", tag.name,
                                     bytes, size - offset);
      NIMBREL_RETURN_IF_ERROR(
          ReadTrailingValue(type, data + offset, static_cast<size_t>(bytes), &tag));
      offset += static_cast<size_t>(bytes);
    }
    // Header_End is not stored, but its trailing bytes have been consumed, so size_ ends up at the
    // first record.
    if (end) break;

    // emplace keeps an existing entry, so a repeated name keeps its first position and only its
    // value is replaced.
    const auto [held, added] = parsed.index_.emplace(tag.name, parsed.tags_.size());
    if (added) {
      parsed.tags_.push_back(std::move(tag));
    } else {
      parsed.tags_[held->second] = std::move(tag);
    }
  }
  parsed.size_ = offset;
  *header = std::move(parsed);
  return Status();
}

const Tag* TagHeader::Find(const std::string& name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tags_[it->second];
}

bool TagHeader::FindInteger(const std::string& name, int64_t* value) const {
  const Tag* tag = Find(name);
  // A bool tag reads as 0 or 1; float, date, text and other kinds give false.
  if (tag == nullptr || (tag->kind != Tag::Kind::kInteger && tag->kind != Tag::Kind::kBool))
    return false;
  *value = tag->integer;
  return true;
}

bool TagHeader::FindNumber(const std::string& name, double* value) const {
  const Tag* tag = Find(name);
  if (tag == nullptr) return false;
  // Integers are converted to double, which rounds values beyond 2^53. Bool tags give false here,
  // unlike in FindInteger.
  if (tag->kind == Tag::Kind::kFloat) {
    *value = tag->number;
  } else if (tag->kind == Tag::Kind::kInteger) {
    *value = static_cast<double>(tag->integer);
  } else {
    return false;
  }
  return true;
}

}  // namespace nimbrel::d7::backend::ptu
