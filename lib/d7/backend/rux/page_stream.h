// PageStream<Pager>: the paged byte stream shared by every layout version.
//
// A stream is a list of pages; all but the last hold exactly page_size bytes.
// One page at a time is held in `buffer_`. The derived pager supplies
//   StoreResult LoadPage(int64_t index, std::string* buffer)
//   StoreResult StorePage(int64_t index, const std::string& buffer)
// (read-only pagers return kStoreNotSupported from the second).
//
// A loaded page that breaks the size rule is refused: positions are computed
// from page_size, so such a page could only deliver bytes from the wrong place.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/d7/backend/rux/interfaces.h"

namespace nimbrel::d7::backend::rux {

template <typename Pager>
class PageStream : public IStream {
 public:
  explicit PageStream(int64_t page_size) : page_size_(page_size) {}

  ~PageStream() override = default;

  int32_t Read(void* destination, int32_t count) override {
    if (!is_open_) return -1;
    auto* out = static_cast<char*>(destination);
    int32_t delivered = 0;
    while (delivered < count) {
      if (offset_ >= static_cast<int64_t>(buffer_.size())) {
        if (page_ >= last_page_) break;
        if (!StoreIfDirty().ok()) break;
        if (!Load(page_ + 1, &buffer_).ok()) break;
        ++page_;
        offset_ = 0;
        continue;
      }
      const int64_t n =
          std::min<int64_t>(static_cast<int64_t>(buffer_.size()) - offset_, count - delivered);
      std::memcpy(out + delivered, buffer_.data() + offset_, static_cast<size_t>(n));
      offset_ += n;
      delivered += static_cast<int32_t>(n);
    }
    return delivered;
  }

  int32_t Write(const void* source, int32_t count) override {
    if (!is_open_) return -1;
    const auto* in = static_cast<const char*>(source);
    int32_t written = 0;
    while (written < count) {
      if (offset_ >= page_size_ && !NextPageForWriting(count - written).ok()) break;
      const int64_t n = std::min<int64_t>(page_size_ - offset_, count - written);
      if (static_cast<int64_t>(buffer_.size()) < offset_ + n)
        buffer_.resize(static_cast<size_t>(offset_ + n));
      std::memcpy(&buffer_[static_cast<size_t>(offset_)], in + written, static_cast<size_t>(n));
      offset_ += n;
      written += static_cast<int32_t>(n);
      dirty_ = true;
      if (page_ == last_page_) last_page_size_ = static_cast<int64_t>(buffer_.size());
      // A full page goes to the store at once.
      if (offset_ >= page_size_ && !StoreIfDirty().ok()) break;
    }
    return written;
  }

  int64_t Length() override {
    if (!is_open_) return -1;
    return last_page_ * page_size_ + last_page_size_;
  }

  int64_t Position() override {
    if (!is_open_) return -1;
    return page_ * page_size_ + offset_;
  }

  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    if (!is_open_) return -1;
    const int64_t length = Length();
    int64_t target = offset;
    if (origin == SeekOrigin::kCurrent) target = Position() + offset;
    if (origin == SeekOrigin::kEnd) target = length - offset;
    target = std::clamp<int64_t>(target, 0, length);
    // The end of a stream whose last page is full lies at the end of that
    // page, not at the start of a page that does not exist.
    const int64_t target_page = std::min(target / page_size_, last_page_);
    const int64_t target_offset = target - target_page * page_size_;
    if (target_page != page_) {
      if (!StoreIfDirty().ok() || !Load(target_page, &buffer_).ok()) return Position();
      page_ = target_page;
    }
    offset_ = std::min<int64_t>(target_offset, static_cast<int64_t>(buffer_.size()));
    return Position();
  }

  StoreResult Flush() override { return StoreIfDirty(); }

  int64_t page_size() const { return page_size_; }

 protected:
  // Sets up the state for a stream of `page_count` pages: the last page is
  // loaded to learn its length, then the first page is made current.
  StoreResult InitializePages(int64_t page_count) {
    is_open_ = false;
    page_ = 0;
    offset_ = 0;
    dirty_ = false;
    buffer_.clear();
    if (page_count <= 0) {
      last_page_ = 0;
      last_page_size_ = 0;
      buffer_.reserve(static_cast<size_t>(page_size_));
    } else {
      last_page_ = page_count - 1;
      StoreResult result = Load(last_page_, &buffer_);
      if (!result.ok()) return result;
      last_page_size_ = static_cast<int64_t>(buffer_.size());
      if (page_count > 1) {
        result = Load(0, &buffer_);
        if (!result.ok()) return result;
      }
    }
    is_open_ = true;
    return kStoreOk;
  }

  // Stores a dirty buffer as the current page.
  StoreResult StoreIfDirty() {
    if (!dirty_) return kStoreOk;
    StoreResult result = pager().StorePage(page_, buffer_);
    if (result.ok()) dirty_ = false;
    return result;
  }

  bool is_open() const { return is_open_; }

 private:
  Pager& pager() { return static_cast<Pager&>(*this); }

  // Loads page `index` into `buffer`, refusing a page of the wrong length;
  // on failure `buffer` is left as it was. The page is decoded into a spare
  // buffer that is kept for the next load, so that reading a long stream
  // does not allocate a page per page.
  StoreResult Load(int64_t index, std::string* buffer) {
    StoreResult result = pager().LoadPage(index, &spare_);
    if (!result.ok()) return result;
    const auto size = static_cast<int64_t>(spare_.size());
    if (size > page_size_ || (index < last_page_ && size != page_size_)) return kStoreFailure;
    buffer->swap(spare_);
    return kStoreOk;
  }

  // Moves from a full current page to the next one; `remaining` bytes are
  // still to be written.
  StoreResult NextPageForWriting(int64_t remaining) {
    StoreResult result = StoreIfDirty();
    if (!result.ok()) return result;
    if (page_ == last_page_) {
      ++last_page_;
      last_page_size_ = 0;
      buffer_.clear();
    } else {
      const int64_t next = page_ + 1;
      const int64_t next_size = next < last_page_ ? page_size_ : last_page_size_;
      if (remaining >= next_size) {
        buffer_.clear();  // overwritten completely; no need to load it
      } else {
        result = Load(next, &buffer_);
        if (!result.ok()) return result;
      }
    }
    ++page_;
    offset_ = 0;
    return kStoreOk;
  }

  const int64_t page_size_;
  bool is_open_ = false;
  int64_t last_page_ = 0;
  int64_t last_page_size_ = 0;
  int64_t page_ = 0;
  int64_t offset_ = 0;
  std::string buffer_;
  std::string spare_;
  bool dirty_ = false;
};

}  // namespace nimbrel::d7::backend::rux
