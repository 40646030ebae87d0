// Slice: a non-owning view of bytes. The viewed memory must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::base {

class Slice {
 public:
  Slice() = default;
  Slice(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  Slice(const std::string& bytes)
      : Slice(bytes.data(), bytes.size()) {}  // NOLINT: implicit by design
  Slice(std::string_view bytes) : Slice(bytes.data(), bytes.size()) {}  // NOLINT

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace nimbrel::base
