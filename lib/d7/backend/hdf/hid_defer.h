// HidDefer: a move-only owner of one HDF5 identifier. The close function is
// part of the type (HidDefer<H5Dclose>, HidDefer<H5Sclose>, ...), so every
// path out of a function closes exactly what it opened.
#pragma once

#include <hdf5.h>

#include <utility>

namespace nimbrel::d7::backend::hdf {

template <herr_t (*Close)(hid_t)>
class HidDefer {
 public:
  HidDefer() = default;
  explicit HidDefer(hid_t id) : id_(id) {}
  ~HidDefer() { reset(); }
  HidDefer(const HidDefer&) = delete;
  HidDefer& operator=(const HidDefer&) = delete;
  HidDefer(HidDefer&& other) noexcept : id_(std::exchange(other.id_, -1)) {}
  HidDefer& operator=(HidDefer&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, -1);
    }
    return *this;
  }

  hid_t get() const { return id_; }
  bool valid() const { return id_ > 0; }

  // Closes the held identifier, if any, and takes `id` in its place.
  void reset(hid_t id = -1) {
    if (id_ > 0) Close(id_);
    id_ = id;
  }

 private:
  hid_t id_ = -1;
};

}  // namespace nimbrel::d7::backend::hdf
