// TokenPool: the objects a pipeline's tokens carry, kept from one pipeline
// to the next so that their buffers are allocated once. Take() and Give()
// may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace nimbrel::d7::backend::seven {

template <typename T>
class TokenPool {
 public:
  // Makes `count` objects free, creating those that do not exist yet.
  void Reset(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (objects_.size() < count) objects_.push_back(std::make_unique<T>());
    free_.clear();
    for (size_t i = 0; i < count; ++i) free_.push_back(objects_[i].get());
  }
  // A free object; there is one while fewer than `count` are taken.
  T* Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    T* object = free_.back();
    free_.pop_back();
    return object;
  }
  void Give(T* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(object);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> objects_;
  std::vector<T*> free_;
};

}  // namespace nimbrel::d7::backend::seven
