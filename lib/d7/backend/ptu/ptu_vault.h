// PtuVault: a time-tagged photon file ("PQTTTR" magic) as a read-only vault.
//
// Datasets, one element per photon (or marker) in record order:
//   /photons/time     uint64  overflow-corrected time: sync periods (T3) or
//                             time tag units (T2)
//   /photons/dt       uint16  micro time in TCSPC bins (T3 only)
//   /photons/channel  uint8   detector channel; a T2 sync event is a photon
//                             on channel 255
//   /photons/x, /photons/y    uint16 pixel of a T3 image scan (65535 outside
//   /photons/frame            the image), uint32 frame from 0
//   /markers/time     uint64, /markers/bits uint8
// Attributes: a summary ("Mode", "RecordType", "Hardware", "Records",
// "TimeResolution" and "DtResolution" in seconds, "SyncRate" in hertz,
// "Image"), then every header tag under its name.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/status.h"
#include "lib/d7/backend/ptu/record_blocks.h"
#include "lib/d7/backend/ptu/record_format.h"
#include "lib/d7/backend/ptu/scan_image.h"
#include "lib/d7/backend/ptu/tag_header.h"
#include "lib/d7/open_options.h"
#include "lib/d7/vault.h"
#include "lib/mmap/memory_mapped_file.h"

namespace nimbrel::d7::backend {
namespace ptu {

class PtuVault : public Vault {
 public:
  PtuVault(const std::string& path, const OpenOptions& options);
  ~PtuVault() override;

  // Maps the file, parses the header and indexes the records.
  Status Init();

  using Vault::Read;
  Status Read(const std::string& name, uint64_t offset, size_t count, void* out) const override;
  // Requests for the time, dt and channel of the same photons share one walk
  // over their records.
  Status ReadMany(const std::vector<ReadRequest>& requests) override;
  Status attribute(const std::string& key, std::string* value) const override;

 private:
  void AddAttribute(const std::string& key, std::string value);
  void AddDataset(const std::string& name, base::TypeId type, Field field, uint64_t length);
  void AddSummary(const RecordType& type, uint64_t records);

  std::unique_ptr<mmap::MemoryMappedFile> mapping_;
  TagHeader header_;
  RecordBlocks blocks_;
  std::optional<ScanImage> image_;
  std::map<std::string, Field> fields_;
  std::map<std::string, std::string> attributes_;
};

}  // namespace ptu

// Opens the file at `path` as a PtuVault. On success *vault owns it; on
// failure *vault is untouched.
Status OpenPtu(const std::string& path, std::unique_ptr<Vault>* vault, const OpenOptions& options);

}  // namespace nimbrel::d7::backend
