// TypeId: the element type of a dataset. The values equal those of TypeCode
// in proto/base.proto, so a TypeId is stored in files as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::base {

enum class TypeId : int32_t {
  INT8 = 0,
  INT16 = 1,
  INT32 = 2,
  INT64 = 3,
  UINT8 = 4,
  UINT16 = 5,
  UINT32 = 6,
  UINT64 = 7,
  FLOAT32 = 8,
  SINGLE = FLOAT32,
  FLOAT64 = 9,
  DOUBLE = FLOAT64,
  STRING = 11,
  DATE_TIME = 12,
  DURATION = 13,
  GUID = 14,
  UUID = GUID,
  UNDEFINED = 100,
};

// True for the types 0 to 9, the only ones datasets and NumPy exchange.
inline bool IsNumericTypeId(TypeId type) { return type >= TypeId::INT8 && type <= TypeId::FLOAT64; }

// The type whose name matches `text` in full, ignoring ASCII case; UNDEFINED
// when none does.
TypeId TypeIdFromString(std::string_view text);

// The canonical name ("int8", ..., "single", "double", "txt", "uuid"), or an
// empty string for types without one.
std::string TypeIdToString(TypeId type);

// Element size in bytes; 0 for types without a fixed size and unknown values.
size_t sizeof_type_id(TypeId type);

}  // namespace nimbrel::base
