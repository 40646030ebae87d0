// The counts of a histogram: zeroed storage of its own, or memory lent by
// the caller (the Python bindings lend the result array, so counting writes
// straight into it).
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrel::histogram {

class CountBuffer {
 public:
  using Count = int32_t;

  // `size` zeroed counts of its own.
  explicit CountBuffer(uint64_t size);
  // The `size` counts at `lent`, which must outlive every buffer using them.
  CountBuffer(Count* lent, uint64_t size);

  // A copy of owned counts owns a copy of them; a copy of lent counts uses
  // the same memory. A moved-from buffer may only be assigned or destroyed.
  CountBuffer(const CountBuffer& other);
  CountBuffer& operator=(const CountBuffer& other);
  CountBuffer(CountBuffer&& other) noexcept = default;
  CountBuffer& operator=(CountBuffer&& other) noexcept = default;

  Count* data() const { return data_; }
  uint64_t size() const { return size_; }
  void Clear();

 private:
  // A moved vector keeps its memory, so data_ stays valid through moves.
  std::vector<Count> storage_;
  bool owned_;
  Count* data_;
  uint64_t size_;
};

}  // namespace nimbrel::histogram
