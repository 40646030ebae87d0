/*
 * Serves the fixed-size photon records of a memory-mapped QAData file as four one-dimensional
 * datasets. Init maps the file and sizes every dataset from the mapping's length. Read then
 * decodes count records starting at offset, taking one field from each record and converting it: x
 * and y from floats to 12-bit pixels, dt to its low 12 bits, and t as a raw 32-bit value. Init
 * must run first, because Read relies on the mapping and records_.
 */
#include "lib/d7/backend/qadta/qadta_vault.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "lib/base/unaligned.h"
#include "lib/d7/backend/stdio_file.h"
#include "lib/fs/fs.h"

namespace nimbrel::d7::backend::qadta {
namespace {

// Byte offsets of the fields within one record.
constexpr size_t kXOffset = 0;
constexpr size_t kYOffset = 4;
constexpr size_t kDtOffset = 8;
constexpr size_t kTOffset = 10;

template <typename T, typename Convert>
void ConvertField(const unsigned char* records, size_t field_offset, size_t count, void* out,
                  Convert convert) {
  if (count == 0) return;  // `records` may then be null: no arithmetic on it
  T* target = static_cast<T*>(out);
  const unsigned char* field = records + field_offset;
  // Steps kRecordSize bytes per record, so out receives count values of T, packed.
  for (size_t i = 0; i < count; ++i, field += kRecordSize) target[i] = convert(field);
}

}  // namespace

uint16_t CoordinateToPixel(float coordinate) {
  // Scales the coordinate to 0..4095 and keeps the low 12 bits, which wrap: 0.5 gives 2047, 1.0
  // gives 4095, and 2.0 gives 8190 & 0xFFF = 4094.
  const float product = coordinate * 4095.0f;
  // Only products below 2^31 fit the int32_t cast.
  if (product >= 0.0f && product < 2147483648.0f) {
    return static_cast<uint16_t>(static_cast<int32_t>(product) & 0xFFF);
  }
  // Far out of range: past 2^63 a float holds no bits below 2^12, and
  // infinity has none to keep. Negative values and NaN give 0.
  if (product >= 2147483648.0f && product < 9223372036854775808.0f) {
    return static_cast<uint16_t>(static_cast<int64_t>(product) & 0xFFF);
  }
  return 0;
}

QADataVault::QADataVault(const std::string& path, const OpenOptions& options)
    : Vault(path, "qadata", options) {}

QADataVault::~QADataVault() = default;

Status QADataVault::Init() {
  fs::StatInfo info;
  // Every stat failure is reported as NotFound.
  if (!fs::Stat(filename_, &info).ok()) return Status::NotFound("{0}", filename_);
  if (!info.is_regular) return Status::InvalidArgument("'{0}' is not regular file", filename_);
  try {
    mapping_.open(filename_);
  } catch (const std::exception&) {
    return Status::IoError("Cannot mmap '{0}'", filename_);
  }
  // An open that throws and one that leaves the mapping closed both give IoError.
  if (!mapping_.is_open()) return Status::IoError("Cannot mmap '{0}'", filename_);
  // The mapping, not the earlier stat, bounds every read.
  const size_t length = mapping_.size();
  // A trailing partial record is ignored, and a file shorter than the header has no records.
  records_ = length < kHeaderSize ? 0 : (length - kHeaderSize) / kRecordSize;

  for (const char* name : {"/photons/x", "/photons/y", "/photons/dt"}) {
    datasets_[name] = DatasetInfo{name, base::TypeId::UINT16, 1, {records_, 0, 0}};
  }
  datasets_["/photons/t"] = DatasetInfo{"/photons/t", base::TypeId::UINT32, 1, {records_, 0, 0}};
  return Status();
}

Status QADataVault::Read(const std::string& name, uint64_t offset, size_t count, void* out) {
  // Nothing is written to out when the range check fails.
  if (!ReadInRange(offset, count, records_)) {
    return Status::InvalidArgument("Too many events requested");
  }
  const unsigned char* records = count == 0
                                     ? nullptr
                                     : reinterpret_cast<const unsigned char*>(mapping_.data()) +
                                           kHeaderSize + kRecordSize * offset;
  if (name == "/photons/x" || name == "/photons/y") {
    const size_t field = name == "/photons/x" ? kXOffset : kYOffset;
    ConvertField<uint16_t>(records, field, count, out, [](const unsigned char* p) {
      return CoordinateToPixel(base::LoadUnaligned<float>(p));
    });
  } else if (name == "/photons/dt") {
    ConvertField<uint16_t>(records, kDtOffset, count, out, [](const unsigned char* p) {
      // Only the low 12 bits are kept, so 0x1234 becomes 0x234.
      return static_cast<uint16_t>(base::LoadUnaligned<uint16_t>(p) & 0xFFF);
    });
  } else if (name == "/photons/t") {
    ConvertField<uint32_t>(records, kTOffset, count, out,
                           [](const unsigned char* p) { return base::LoadUnaligned<uint32_t>(p); });
  } else {
    // An unknown name fails without writing to out.
    return Status::InvalidArgument("Invalid dataset name {0}", name);
  }
  return Status();
}

}  // namespace nimbrel::d7::backend::qadta

namespace nimbrel::d7::backend {

Status OpenQAData(const std::string& path, std::unique_ptr<Vault>* vault,
                  const OpenOptions& options) {
  if (options.create_if_missing || options.fail_if_exists) {
    return Status::InvalidArgument("QAData backend is readonly");
  }
  {
    StdioFile file = OpenFile(path, "rb");
    if (!file) return Status::IoError("Cannot open file '{0}'", path);
    char header[57];
    if (std::fread(header, 1, sizeof(header), file.get()) != sizeof(header)) {
      return Status::IoError("Fail reading header of '{0}'", path);
    }
    if (std::memcmp(header, "QAData", 7) != 0) {
      return Status::InvalidFormat("QAData invalid header of {0}", path);
    }
  }
  auto qadata = std::make_unique<qadta::QADataVault>(path, options);
  NIMBREL_RETURN_IF_ERROR(qadata->Init());
  *vault = std::move(qadata);
  return Status();
}

}  // namespace nimbrel::d7::backend
