#include "lib/d7/backend/seven/page_codec.h"

#include <cstring>
#include <type_traits>

namespace nimbrel::d7::backend::seven {
namespace {

using base::TypeId;

template <typename T>
T LoadElement(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Seed and successive differences in 32-bit (16- and 32-bit types) or 64-bit
// two's-complement arithmetic; wraparound is intended.
template <typename T, typename Diff, typename Repeated>
void EncodeDeltas(base::Slice page, Data* data, Repeated* diffs) {
  const size_t n = page.size() / sizeof(T);
  if (n == 0) return;
  using Unsigned = std::make_unsigned_t<Diff>;
  T previous = LoadElement<T>(page.data());
  data->set_seed(static_cast<int64_t>(previous));
  diffs->Resize(static_cast<int>(n - 1), Diff{0});
  Diff* out = diffs->mutable_data();
  for (size_t i = 1; i < n; ++i) {
    const T current = LoadElement<T>(page.data() + i * sizeof(T));
    // Widen both values (sign- or zero-extension by T) before subtracting.
    const auto wide_current = static_cast<Unsigned>(static_cast<Diff>(current));
    const auto wide_previous = static_cast<Unsigned>(static_cast<Diff>(previous));
    out[i - 1] = static_cast<Diff>(wide_current - wide_previous);
    previous = current;
  }
}

template <typename T, typename Repeated>
void DecodeDeltas(int64_t seed, const Repeated& diffs, uint8_t* out) {
  uint64_t value = static_cast<uint64_t>(seed);
  T element = static_cast<T>(value);
  std::memcpy(out, &element, sizeof(T));
  const auto* diff = diffs.data();
  const int count = diffs.size();
  for (int i = 0; i < count; ++i) {
    value += static_cast<uint64_t>(static_cast<int64_t>(diff[i]));
    element = static_cast<T>(value);
    std::memcpy(out + (static_cast<size_t>(i) + 1) * sizeof(T), &element, sizeof(T));
  }
}

template <typename T, typename Repeated>
void CopyValues(base::Slice page, Repeated* values) {
  const size_t n = page.size() / sizeof(T);
  values->Resize(static_cast<int>(n), T{0});
  if (n > 0) std::memcpy(values->mutable_data(), page.data(), n * sizeof(T));
}

bool IsEightBit(TypeId type) { return type == base::TypeId::INT8 || type == base::TypeId::UINT8; }

}  // namespace

void EncodePage(TypeId type, base::Slice page, Data* data) {
  switch (type) {
    case base::TypeId::INT8:
    case base::TypeId::UINT8:
      data->set_raw_bytes(page.data(), page.size());
      break;
    case base::TypeId::INT16: EncodeDeltas<int16_t, int32_t>(page, data, data->mutable_integers()); break;
    case base::TypeId::UINT16: EncodeDeltas<uint16_t, int32_t>(page, data, data->mutable_integers()); break;
    case base::TypeId::INT32: EncodeDeltas<int32_t, int32_t>(page, data, data->mutable_integers()); break;
    case base::TypeId::UINT32: EncodeDeltas<uint32_t, int32_t>(page, data, data->mutable_integers()); break;
    case base::TypeId::INT64: EncodeDeltas<int64_t, int64_t>(page, data, data->mutable_longs()); break;
    case base::TypeId::UINT64: EncodeDeltas<uint64_t, int64_t>(page, data, data->mutable_longs()); break;
    case base::TypeId::FLOAT32: CopyValues<float>(page, data->mutable_floats()); break;
    case base::TypeId::FLOAT64: CopyValues<double>(page, data->mutable_doubles()); break;
    default: break;
  }
}

Status DecodedPageSize(TypeId type, const Data& data, size_t* size) {
  const size_t element = base::sizeof_type_id(type);
  switch (type) {
    case base::TypeId::INT8:
    case base::TypeId::UINT8:
      if (!data.raw_bytes().empty()) {
        *size = data.raw_bytes().size();
        return Status();
      }
      [[fallthrough]];
    case base::TypeId::INT16:
    case base::TypeId::UINT16:
    case base::TypeId::INT32:
    case base::TypeId::UINT32:
      *size = (static_cast<size_t>(data.integers_size()) + 1) * element;
      return Status();
    case base::TypeId::INT64:
    case base::TypeId::UINT64:
      *size = (static_cast<size_t>(data.longs_size()) + 1) * element;
      return Status();
    case base::TypeId::FLOAT32:
      *size = static_cast<size_t>(data.floats_size()) * element;
      return Status();
    case base::TypeId::FLOAT64:
      *size = static_cast<size_t>(data.doubles_size()) * element;
      return Status();
    default:
      return Status::InvalidArgument("Unsupported datatype {0}", base::TypeIdToString(type));
  }
}

Status DecodePageInto(TypeId type, const Data& data, uint8_t* out, size_t capacity) {
  size_t size = 0;
  NIMBREL_RETURN_IF_ERROR(DecodedPageSize(type, data, &size));
  if (size > capacity) {
    return Status::InvalidFormat("Page of {0} bytes does not fit into {1} bytes", size, capacity);
  }
  if (IsEightBit(type) && !data.raw_bytes().empty()) {
    std::memcpy(out, data.raw_bytes().data(), size);
    return Status();
  }
  switch (type) {
    case base::TypeId::INT8: DecodeDeltas<int8_t>(data.seed(), data.integers(), out); break;
    case base::TypeId::UINT8: DecodeDeltas<uint8_t>(data.seed(), data.integers(), out); break;
    case base::TypeId::INT16: DecodeDeltas<int16_t>(data.seed(), data.integers(), out); break;
    case base::TypeId::UINT16: DecodeDeltas<uint16_t>(data.seed(), data.integers(), out); break;
    case base::TypeId::INT32: DecodeDeltas<int32_t>(data.seed(), data.integers(), out); break;
    case base::TypeId::UINT32: DecodeDeltas<uint32_t>(data.seed(), data.integers(), out); break;
    case base::TypeId::INT64: DecodeDeltas<int64_t>(data.seed(), data.longs(), out); break;
    case base::TypeId::UINT64: DecodeDeltas<uint64_t>(data.seed(), data.longs(), out); break;
    case base::TypeId::FLOAT32:
      if (size > 0) std::memcpy(out, data.floats().data(), size);
      break;
    case base::TypeId::FLOAT64:
      if (size > 0) std::memcpy(out, data.doubles().data(), size);
      break;
    default: break;
  }
  return Status();
}

}  // namespace nimbrel::d7::backend::seven
