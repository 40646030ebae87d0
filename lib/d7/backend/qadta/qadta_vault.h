// QADataVault: read-only view of a QAData photon file, a 256-byte header
// ("QAData\0" first) followed by 14-byte little-endian event records
//
//   offset 0  float32 x (0..1)   -> "/photons/x"  uint16, 12 bits: trunc(x * 4095) & 0xFFF
//   offset 4  float32 y (0..1)   -> "/photons/y"  uint16, the same conversion
//   offset 8  uint16  dt         -> "/photons/dt" uint16, dt & 0xFFF
//   offset 10 uint32  t          -> "/photons/t"  uint32, unchanged
//
// Records are converted straight from a memory mapping of the file.
#pragma once

#include <boost/iostreams/device/mapped_file.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/status.h"
#include "lib/d7/open_options.h"
#include "lib/d7/vault.h"

namespace nimbrel::d7::backend::qadta {

constexpr size_t kHeaderSize = 256;
constexpr size_t kRecordSize = 14;

// A coordinate as a 12-bit pixel: trunc(coordinate * 4095) & 0xFFF. Values
// below 0 (and NaN) give 0.
uint16_t CoordinateToPixel(float coordinate);

class QADataVault : public Vault {
 public:
  QADataVault(const std::string& path, const OpenOptions& options);
  ~QADataVault() override;

  // Maps the file and lists the four datasets.
  Status Init();

  Status Read(const std::string& name, uint64_t offset, size_t count, void* out) override;

 private:
  boost::iostreams::mapped_file_source mapping_;
  uint64_t records_ = 0;
};

}  // namespace nimbrel::d7::backend::qadta

namespace nimbrel::d7::backend {

// Opens the vault at `path` as a QADataVault. On success *vault owns it; on
// failure *vault is untouched.
Status OpenQAData(const std::string& path, std::unique_ptr<Vault>* vault,
                  const OpenOptions& options);

}  // namespace nimbrel::d7::backend
