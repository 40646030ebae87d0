// PagesIOPlan: how a byte range of a paged stream maps onto its pages.
//
// For a stream of `total` bytes cut into pages of `page_size` bytes, the range
// [offset, offset + length) is covered by pieces; piece i copies bytes
// [begin, end) of page `page` to `destination` within the output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::d7::internal {

class PagesIOPlan {
 public:
  struct Piece {
    uint64_t page;
    uint64_t begin;
    uint64_t end;
    uint64_t destination;

    bool operator==(const Piece& other) const {
      return page == other.page && begin == other.begin && end == other.end &&
             destination == other.destination;
    }
  };

  PagesIOPlan(uint64_t total, uint64_t page_size, uint64_t offset, uint64_t length)
      : page_size_(page_size), offset_(offset), length_(length) {
    // No pieces for an empty range, a range past the end, or no paging.
    if (page_size == 0 || length == 0 || offset > total || length > total - offset) return;
    first_length_ =
        length < page_size - offset % page_size ? length : page_size - offset % page_size;
    whole_pages_ = (length - first_length_) / page_size;
    tail_ = (length - first_length_) % page_size;
    size_ = 1 + whole_pages_ + (tail_ > 0 ? 1 : 0);
  }

  size_t size() const { return size_; }

  Piece operator[](size_t i) const {
    const uint64_t first_page = offset_ / page_size_;
    if (i == 0) {
      const uint64_t begin = offset_ % page_size_;
      return {first_page, begin, begin + first_length_, 0};
    }
    if (i <= whole_pages_) {
      return {first_page + i, 0, page_size_, first_length_ + (i - 1) * page_size_};
    }
    return {first_page + whole_pages_ + 1, 0, tail_, length_ - tail_};
  }

 private:
  uint64_t page_size_;
  uint64_t offset_;
  uint64_t length_;
  uint64_t first_length_ = 0;
  uint64_t whole_pages_ = 0;
  uint64_t tail_ = 0;
  size_t size_ = 0;
};

}  // namespace nimbrel::d7::internal
