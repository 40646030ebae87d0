// TagHeader: the tagged header at the start of a time-tagged photon file.
//
// The file starts with the 8-byte magic "PQTTTR\0\0" and an 8-byte version
// text, followed by tags of 48 bytes each: a 32-byte name, a signed 32-bit
// index (-1 for a tag that is not indexed), a 32-bit type and an 8-byte
// value. Strings, float arrays and binary blobs keep their byte length in the
// value and their bytes right after the tag. The tag "Header_End" ends the
// header; the photon records follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/base/status.h"

namespace nimbrel::d7::backend::ptu {

constexpr char kMagic[8] = {'P', 'Q', 'T', 'T', 'T', 'R', '\0', '\0'};
constexpr size_t kMagicSize = sizeof(kMagic);

struct Tag {
  enum class Kind { kEmpty, kBool, kInteger, kFloat, kDate, kText, kFloatArray, kBlob };

  std::string name;  // "[index]" appended when the tag is indexed
  Kind kind = Kind::kEmpty;
  std::string text;     // the value as text (see TagHeader::Parse)
  int64_t integer = 0;  // kBool, kInteger: the value
  double number = 0.0;  // kFloat, kDate: the value
};

class TagHeader {
 public:
  // Parses the header at the start of `data`, `size` bytes, never reading
  // past them. Values become text: integers in decimal, floats with 17
  // significant digits (they read back exactly), dates in ISO 8601, float
  // arrays as numbers separated by spaces, strings as UTF-8; a binary blob
  // is skipped and its text says so. A tag met again replaces the earlier
  // value and keeps its place.
  static Status Parse(const uint8_t* data, size_t size, TagHeader* header);

  // Tags in the order the file first names them.
  const std::vector<Tag>& tags() const { return tags_; }
  // Bytes from the start of the file to the first record.
  size_t size() const { return size_; }
  const std::string& version() const { return version_; }

  const Tag* Find(const std::string& name) const;
  // The integer value of a bool or integer tag.
  bool FindInteger(const std::string& name, int64_t* value) const;
  // The value of a float tag, or of an integer tag as a float.
  bool FindNumber(const std::string& name, double* value) const;

 private:
  std::vector<Tag> tags_;
  std::map<std::string, size_t> index_;
  size_t size_ = 0;
  std::string version_;
};

}  // namespace nimbrel::d7::backend::ptu
