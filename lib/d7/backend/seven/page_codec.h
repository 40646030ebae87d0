// Conversion between one page of packed element bytes and a Data record:
// delta coding for 16-, 32- and 64-bit integers, raw bytes for 8-bit
// integers, the values themselves for floats and doubles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/slice.h"
#include "lib/base/status.h"
#include "lib/base/type_id.h"
#include "lib/d7/backend/seven/seven.pb.h"

namespace nimbrel::d7::backend::seven {

// Fills `data`'s value fields from the page bytes (a whole number of
// elements of `type`, which must be numeric). Leaves dataset_id alone.
void EncodePage(base::TypeId type, base::Slice page, Data* data);

// Number of bytes `data` decodes to as a page of `type`; fails for a
// non-numeric type.
Status DecodedPageSize(base::TypeId type, const Data& data, size_t* size);

// Decodes `data` into `out`, which has room for `capacity` bytes. Fails with
// InvalidFormat when the page does not fit.
Status DecodePageInto(base::TypeId type, const Data& data, uint8_t* out, size_t capacity);

}  // namespace nimbrel::d7::backend::seven
