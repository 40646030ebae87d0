/*
 * Presents a legacy photon file as a read-only vault of typed datasets and text attributes.
 * OpenRux opens the file, builds a RuxVault and runs Init, which maps each stream through
 * kStreamKinds to one dataset, opens a private file handle and stream per dataset in InitStream,
 * reshapes /photons/q and collects attribute names. Read works from the datasets_ and streams_
 * entries of one dataset name, seeking the stream and copying its bytes, or converting stored
 * 32-bit values chunk by chunk through a scratch buffer. attribute maps listed names to file keys
 * with two static tables built from kAttributeKinds and renders the stored bytes as text by their
 * Conversion.
 */
#include "lib/d7/backend/rux/rux_vault.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/base/date_time.h"
#include "lib/base/type_id.h"

namespace nimbrel::d7::backend {
namespace rux {
namespace {

using base::TypeId;

// Bytes read from a stream per step.
constexpr size_t kReadChunk = 32768;

using Stored = RuxVault::Stored;

// One accepted stream: its name in the file, the dataset it serves, that dataset's element type
// and how each stored value becomes one element.
struct StreamKind {
  const char* stream;
  const char* dataset;
  TypeId type;
  Stored stored;
};

// Every stream a photon file may hold; any other name is refused. Streams of
// 32-bit integers are narrowed to 16-bit datasets or widened to 64-bit ones,
// so that every record holds one stored value.
constexpr StreamKind kStreamKinds[] = {
    {"/photons/x.int16", "/photons/x", TypeId::UINT16, Stored::kAsIs},
    {"/photons/x.int32", "/photons/x", TypeId::UINT16, Stored::kInt32Narrowed},
    {"/photons/y.int16", "/photons/y", TypeId::UINT16, Stored::kAsIs},
    {"/photons/y.int32", "/photons/y", TypeId::UINT16, Stored::kInt32Narrowed},
    {"/photons/dt.int16", "/photons/dt", TypeId::UINT16, Stored::kAsIs},
    {"/photons/dt.int32", "/photons/dt", TypeId::UINT16, Stored::kInt32Narrowed},
    {"/photons/aux.int16", "/photons/aux", TypeId::UINT16, Stored::kAsIs},
    {"/photons/aat.int64", "/photons/aat", TypeId::UINT64, Stored::kAsIs},
    {"/photons/a.int16", "/photons/a", TypeId::UINT16, Stored::kAsIs},
    {"/photons/a.int32", "/photons/a", TypeId::UINT16, Stored::kInt32Narrowed},
    {"/photons/q.int16", "/photons/q", TypeId::UINT16, Stored::kAsIs},
    {"/photons/ms.int64", "/photons/ms", TypeId::UINT64, Stored::kAsIs},
    {"/aux/time.int64", "/aux/t", TypeId::UINT64, Stored::kAsIs},
    {"/aux/time.int32", "/aux/t", TypeId::UINT64, Stored::kInt32Widened},
    {"/photons/aux time.int32", "/aux/t", TypeId::UINT64, Stored::kInt32Widened},
    {"/aux/value.uint16", "/aux/value", TypeId::UINT16, Stored::kAsIs},
    {"/aux/value.int16", "/aux/value", TypeId::UINT16, Stored::kAsIs},
    {"/photons/aux value.int32", "/aux/value", TypeId::UINT16, Stored::kInt32Narrowed},
    {"/status/aux.int16", "/status/aux", TypeId::UINT16, Stored::kAsIs},
    {"/status/daq_counts.int64", "/status/daq_counts", TypeId::UINT64, Stored::kAsIs},
    {"/status/mcp_counts.int64", "/status/mcp_counts", TypeId::UINT64, Stored::kAsIs},
    {"/status/t.int64", "/status/t", TypeId::UINT64, Stored::kAsIs},
    {"/status/temperature.double", "/status/temperature", TypeId::FLOAT64, Stored::kAsIs},
    {"/status/voltage.double", "/status/voltage", TypeId::FLOAT64, Stored::kAsIs},
};

// Converts `count` stored 32-bit integers to the dataset's elements.
void ConvertInt32(Stored stored, const char* in, size_t count, char* out) {
  // `out` must hold `count` elements of 2 bytes (narrowed) or 8 bytes (widened). Narrowing keeps
  // the low 16 bits, so 70000 (0x11170) becomes 0x1170, which is 4464; widening sign-extends, so
  // -1 becomes 0xFFFFFFFFFFFFFFFF.
  for (size_t i = 0; i < count; ++i) {
    int32_t value;
    std::memcpy(&value, in + 4 * i, 4);
    if (stored == Stored::kInt32Narrowed) {
      const auto low = static_cast<uint16_t>(value);
      std::memcpy(out + 2 * i, &low, 2);
    } else {
      const auto wide = static_cast<uint64_t>(static_cast<int64_t>(value));
      std::memcpy(out + 8 * i, &wide, 8);
    }
  }
}

// Linear search by exact name; null for any name outside the table, which Init turns into a
// failure.
const StreamKind* FindStreamKind(const std::string& name) {
  for (const StreamKind& kind : kStreamKinds)
    if (name == kind.stream) return &kind;
  return nullptr;
}

enum class Conversion { kBytes, kDateTime, kGuid, kInt32, kInt64, kDouble };

struct AttributeKind {
  const char* key;
  const char* name;
  Conversion conversion;
};

// `key` is the name in the file and `name` the one listed to callers; several entries use the same
// text for both, so those texts appear in both name tables.
constexpr AttributeKind kAttributeKinds[] = {
    {"/rux/created", "Created", Conversion::kDateTime},
    {"/rux/guid", "FileGuid", Conversion::kGuid},
    {"/photons/Comment", "Comment", Conversion::kBytes},
    {"/photons/DetectorGuid", "/photons/DetectorGuid", Conversion::kGuid},
    {"/photons/IsNewFile", "/photons/IsNewFile", Conversion::kInt32},
    {"/photons/PositionBits", "/photons/PositionBits", Conversion::kInt32},
    {"/photons/TacBias", "/photons/TacBias", Conversion::kInt32},
    {"/photons/TacBits", "/photons/TacBits", Conversion::kInt32},
    {"/photons/TacChannel", "/photons/TacChannel", Conversion::kDouble},
    {"/photons/TimerFrequency", "/photons/TimerFrequency", Conversion::kInt64},
};

// Looks up by listed name, not by file key; any name not in the table is treated as raw bytes.
Conversion ConversionOf(const std::string& name) {
  for (const AttributeKind& kind : kAttributeKinds)
    if (name == kind.name) return kind.conversion;
  return Conversion::kBytes;
}

// The least number of stored bytes each conversion reads; longer values pass and the bytes past
// these are ignored, while kBytes accepts any length, empty included.
size_t BytesNeeded(Conversion conversion) {
  switch (conversion) {
    case Conversion::kBytes:
      return 0;
    case Conversion::kInt32:
      return 4;
    case Conversion::kDateTime:
    case Conversion::kInt64:
    case Conversion::kDouble:
      return 8;
    case Conversion::kGuid:
      return 16;
  }
  return 0;
}

// Stored values are little-endian, as is every machine we run on.
template <typename T>
T LoadLittleEndian(const std::string& bytes) {
  // Reads the first sizeof(T) bytes; the caller must make sure that many are there, as attribute
  // does through BytesNeeded.
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// The usual text form of a 128-bit identifier whose first three fields are
// stored little-endian.
std::string GuidText(const std::string& bytes) {
  // Needs 16 bytes: bytes 0 to 3 are reversed and 4 to 5 and 6 to 7 swapped, so bytes 00 01 .. 0F
  // give {03020100-0504-0706-0809-0A0B0C0D0E0F} in upper-case hex.
  const auto b = [&bytes](int i) { return static_cast<unsigned>(static_cast<uint8_t>(bytes[i])); };
  return fmt::format(
      "{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:"
      "02X}{:02X}}}",
      b(3), b(2), b(1), b(0), b(5), b(4), b(7), b(6), b(8), b(9), b(10), b(11), b(12), b(13), b(14),
      b(15));
}

std::string Convert(Conversion conversion, const std::string& bytes) {
  switch (conversion) {
    case Conversion::kBytes:
      return bytes;
    case Conversion::kDateTime:
      return base::DateTime(LoadLittleEndian<int64_t>(bytes)).ToString();
    case Conversion::kGuid:
      return GuidText(bytes);
    case Conversion::kInt32:
      return fmt::format("{0}", LoadLittleEndian<int32_t>(bytes));
    case Conversion::kInt64:
      return fmt::format("{0}", LoadLittleEndian<int64_t>(bytes));
    case Conversion::kDouble:
      return fmt::format("{0}", LoadLittleEndian<double>(bytes));
  }
  return bytes;
}

// With kToHuman the table maps file key to listed name, otherwise listed name to file key; emplace
// keeps the first entry if a text repeats.
template <bool kToHuman>
std::unordered_map<std::string, std::string> MakeNameTable() {
  std::unordered_map<std::string, std::string> table;
  for (const AttributeKind& kind : kAttributeKinds)
    table.emplace(kToHuman ? kind.key : kind.name, kToHuman ? kind.name : kind.key);
  return table;
}

}  // namespace

const std::unordered_map<std::string, std::string> RuxVault::rux2human_attr_name_ =
    MakeNameTable<true>();
const std::unordered_map<std::string, std::string> RuxVault::human2rux_attr_name_ =
    MakeNameTable<false>();

RuxVault::RuxVault(const std::string& path, std::unique_ptr<IFile> file, const OpenOptions& options)
    : Vault(path, "rux", options), file_(std::move(file)) {}

// Every stream and the private file handle opened for it in InitStream go before the vault's own
// file.
RuxVault::~RuxVault() {
  streams_.clear();
  file_.reset();
}

// Fails on the first unknown stream or dataset clash, leaving the datasets set up before it in
// place.
Status RuxVault::Init() {
  std::vector<const std::string*> stream_names;
  if (!file_->GetStreams(&stream_names).ok())
    return Status::IoError("Error reading the stream list");
  // The file lists its streams in no particular order; sorting makes the
  // outcome (including which failure is reported) the same on every open.
  std::sort(stream_names.begin(), stream_names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  // Remembers which stream claimed each dataset, only to name both streams when two collide.
  std::map<std::string, std::string> stream_of_dataset;
  for (const std::string* stream_name : stream_names) {
    const StreamKind* kind = FindStreamKind(*stream_name);
    if (kind == nullptr) return Status::NotFound("Unknown stream name {0}", *stream_name);
    // Two streams for one dataset (say x.int16 and x.int32) cannot both be
    // served; picking one would silently hide the other.
    const auto [held, added] = stream_of_dataset.emplace(kind->dataset, *stream_name);
    if (!added)
      return Status::InvalidFormat("Streams '{0}' and '{1}' both hold dataset '{2}'", held->second,
                                   *stream_name, kind->dataset);
    DatasetInfo info;
    info.name = kind->dataset;
    info.type = kind->type;
    NIMBREL_RETURN_IF_ERROR(InitStream(*stream_name, &info, kind->stored));
    datasets_[info.name] = info;
  }

  // q holds k values per photon: it becomes a dataset of k-element records.
  const auto q = datasets_.find("/photons/q");
  // q is counted in single values until here: with 1000 x records and 3000 q values, k is 3 and q
  // becomes 1000 records of 3; with 2500 q values, k is 2 and 1250 records; with fewer q values
  // than x records, k is 0 and q gets the shape [0, 0].
  const auto x = datasets_.find("/photons/x");
  if (q != datasets_.end() && x != datasets_.end() && q->second.shape[0] > 0 &&
      x->second.shape[0] > 0) {
    const uint64_t k = q->second.shape[0] / x->second.shape[0];
    q->second.rank = 2;
    q->second.shape[0] = k == 0 ? 0 : q->second.shape[0] / k;
    q->second.shape[1] = k;
  }

  // The names are listed in the order GetKeys returns them.
  std::vector<const std::string*> keys;
  if (!file_->GetKeys(&keys).ok()) return Status::IoError("Error reading attributes");
  for (const std::string* key : keys) {
    const auto known = rux2human_attr_name_.find(*key);
    // Keys outside the table are listed under their own name.
    attribute_names_.push_back(known != rux2human_attr_name_.end() ? known->second : *key);
  }
  return Status();
}

// Each dataset reads through its own reopened file and stream. Records are counted from the stream
// length: an int16 stream of 11 bytes gives 5 records, the trailing byte dropped, and a 40-byte
// int32 stream gives 10 whatever the dataset's type.
Status RuxVault::InitStream(const std::string& stream_name, DatasetInfo* info, Stored stored) {
  StreamInfo opened;
  if (!OpenRead(filename_, &opened.file).ok()) return Status::IoError("Error reopenning Rux File");
  if (!opened.file->Open(stream_name, &opened.stream).ok())
    return Status::IoError("Open Rux stream fails");
  // A stream that reports -1 counts as empty.
  const int64_t length = std::max<int64_t>(opened.stream->Length(), 0);
  const size_t element_size = stored != Stored::kAsIs ? 4 : base::sizeof_type_id(info->type);
  info->rank = 1;
  info->shape = {element_size == 0 ? 0 : static_cast<uint64_t>(length) / element_size, 0, 0};
  opened.stored = stored;
  streams_[info->name] = std::move(opened);
  return Status();
}

Status RuxVault::Read(const std::string& name, uint64_t offset, size_t count, void* out) {
  const auto dataset = datasets_.find(name);
  const auto stream = streams_.find(name);
  if (dataset == datasets_.end() || stream == streams_.end())
    return Status::NotFound("No dataset '{0}'", name);
  const DatasetInfo& info = dataset->second;
  if (!ReadInRange(offset, count, info.shape[0]))
    return Status::InvalidArgument("Too many events requested");

  // Position and counts are in stored bytes: 10 records of a narrowed x from record 5 start at
  // byte 20 and cover 40 bytes, to become 20 bytes of output.
  const Stored stored = stream->second.stored;
  const uint64_t out_element = base::sizeof_type_id(info.type);
  const uint64_t stored_element = stored == Stored::kAsIs ? out_element : 4;
  const uint64_t record_bytes = info.elements_per_record() * stored_element;
  IStream* source = stream->second.stream.get();
  auto* destination = static_cast<char*>(out);
  uint64_t position = offset * record_bytes;
  uint64_t remaining = count * record_bytes;
  // Only converted streams need the scratch buffer, sized for one full step.
  std::vector<char> scratch(stored == Stored::kAsIs ? 0 : kReadChunk);
  while (remaining > 0) {
    // Each step seeks its absolute position; Seek clamps to the stream length, so a position
    // beyond the data comes back different and is reported as an incomplete read.
    const auto step = static_cast<int32_t>(std::min<uint64_t>(remaining, kReadChunk));
    if (source->Seek(static_cast<int64_t>(position), SeekOrigin::kBegin) !=
        static_cast<int64_t>(position))
      return Status::IoError("Incomplete read");
    if (stored == Stored::kAsIs) {
      if (source->Read(destination, step) != step) return Status::IoError("Incomplete read");
      destination += step;
    } else {
      if (source->Read(scratch.data(), step) != step) return Status::IoError("Incomplete read");
      // For int32 streams a step is a multiple of 4 whenever the requested byte count is, so a
      // full 32768-byte step yields 8192 values, 16384 output bytes narrowed or 65536 widened.
      const size_t values = static_cast<size_t>(step) / 4;
      ConvertInt32(stored, scratch.data(), values, destination);
      destination += values * out_element;
    }
    position += static_cast<uint64_t>(step);
    remaining -= static_cast<uint64_t>(step);
  }
  return Status();
}

// "Created" maps to "/rux/created" and is read as a date; "/rux/created" itself, or
// "/photons/Comment", is refused since those keys are only listed under their table names; an
// unknown name such as "foo" is read as that file key and returned as raw bytes.
Status RuxVault::attribute(const std::string& key, std::string* value) const {
  // A name from the table maps to its file key; any other listed name is a
  // file key itself. A table key is listed under its name only.
  const auto named = human2rux_attr_name_.find(key);
  std::string file_key = key;
  if (named != human2rux_attr_name_.end()) {
    file_key = named->second;
  } else if (rux2human_attr_name_.count(key) != 0) {
    return Status::IoError("Cannot get attribute {0}", key);
  }
  std::string stored;
  if (!file_->Get(file_key, &stored).ok()) return Status::IoError("Cannot get attribute {0}", key);
  // The conversion follows the name the caller gave, so a key listed under its own name is always
  // raw bytes.
  const Conversion conversion = ConversionOf(key);
  const size_t needed = BytesNeeded(conversion);
  // For example a 4-byte value stored for "Created" is refused here instead of being read past its
  // end.
  if (stored.size() < needed)
    return Status::InvalidFormat("Attribute {0} holds {1} bytes, {2} needed", key, stored.size(),
                                 needed);
  *value = Convert(conversion, stored);
  return Status();
}

}  // namespace rux

Status OpenRux(const std::string& path, std::unique_ptr<Vault>* vault, const OpenOptions& options) {
  // Legacy files are only read: a request to create one is refused before
  // the path is touched, as the QAData backend does.
  if (options.create_if_missing) return Status::InvalidArgument("Rux backend is readonly");
  std::unique_ptr<rux::IFile> file;
  if (!rux::OpenRead(path, &file).ok()) return Status::IoError("Cannot open Rux File {0}", path);
  auto opened = std::make_unique<rux::RuxVault>(path, std::move(file), options);
  // On failure the half-built vault is destroyed and *vault is left untouched.
  NIMBREL_RETURN_IF_ERROR(opened->Init());
  *vault = std::move(opened);
  return Status();
}

}  // namespace nimbrel::d7::backend
