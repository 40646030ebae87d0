// Record formats: how one 32-bit record of a time-tagged photon file reads.
//
// Every record is a photon, a marker, an overflow (the time counter wrapped
// around, possibly several times) or nothing of interest. Bit fields:
//
//   PicoHarp T3   nsync 0..15, dtime 16..27, channel 28..31. Channel 15 is
//                 special: dtime 0 is one overflow of 2^16 syncs, otherwise
//                 the low 8 bits of dtime are marker bits.
//   PicoHarp T2   time 0..27, channel 28..31. Channel 15 is special: time bits
//                 0..3 are marker bits; none set is one overflow of
//                 210698240 time units.
//   HydraHarp T3  nsync 0..9, dtime 10..24, channel 25..30, special bit 31.
//                 Special with channel 63 is an overflow of 2^10 syncs
//                 (version 1: always one; later: nsync of them, 0 meaning
//                 one), with channel 1..15 a marker of those bits.
//   HydraHarp T2  time 0..24, channel 25..30, special bit 31. Special with
//                 channel 63 is an overflow of 2^25 time units (version 1:
//                 always one of 33552000; later: time of them, 0 meaning
//                 one), channel 0 a sync event, channel 1..15 a marker.
//
// TimeHarp 260 N/P and the generic records of the newer instruments are laid
// out as HydraHarp version 2. Channels are numbered as ptufile numbers them:
// PicoHarp T3 channels 1..4 become 0..3 and every other code 4, PicoHarp T2
// channels 0..4 stay and every other code becomes 5; a T2 sync event is a
// photon on channel kSyncChannel.
#pragma once

#include <cstdint>
#include <cstring>

namespace nimbrel::d7::backend::ptu {

constexpr uint8_t kSyncChannel = 255;

enum class Layout {
  kPicoHarpT3,
  kPicoHarpT2,
  kHydraHarpV1T3,
  kHydraHarpV1T2,
  kHydraHarpT3,
  kHydraHarpT2
};

struct RecordType {
  uint32_t code;         // the value of the tag TTResultFormat_TTTRRecType
  const char* name;      // e.g. "HydraHarp V2 T3"
  const char* hardware;  // instrument family, when the header does not name it
  Layout layout;
  bool t3;
};

// The record type of a code, or null for a code this reader does not know.
const RecordType* FindRecordType(int64_t code);

inline uint32_t LoadRecord(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);  // records need not be aligned
  return word;
}

enum class Kind { kPhoton, kMarker, kOverflow, kNone };

// One record, decoded. `time` is the record's time field, to be added to the
// time accumulated by the overflows before it.
struct Event {
  Kind kind;
  uint32_t time;
  uint16_t dt;
  uint8_t channel;
  uint8_t marker;
  uint64_t overflow;
};

// Per layout: IsPlainPhoton(word) tells the common case (a photon record that
// is not special) cheaply; the other records are those whose bits under
// kSpecialMask are all set, a test that vectorises. Decode(word) handles
// every record.
template <Layout L>
struct Format;

template <>
struct Format<Layout::kPicoHarpT3> {
  static constexpr uint32_t kSpecialMask = 0xF0000000;
  static bool IsPlainPhoton(uint32_t word) { return (word >> 28) != 15; }
  static uint32_t Time(uint32_t word) { return word & 0xFFFF; }
  static uint16_t Dt(uint32_t word) { return (word >> 16) & 0xFFF; }
  static uint8_t Channel(uint32_t word) {
    const uint32_t code = word >> 28;
    return code >= 1 && code <= 4 ? static_cast<uint8_t>(code - 1) : 4;
  }
  static Event Decode(uint32_t word) {
    if (IsPlainPhoton(word)) return {Kind::kPhoton, Time(word), Dt(word), Channel(word), 0, 0};
    const uint32_t dtime = Dt(word);
    if (dtime == 0) return {Kind::kOverflow, 0, 0, 0, 0, 65536};
    const auto bits = static_cast<uint8_t>(dtime);
    return {bits != 0 ? Kind::kMarker : Kind::kNone, Time(word), 0, 0, bits, 0};
  }
};

template <>
struct Format<Layout::kPicoHarpT2> {
  static constexpr uint32_t kSpecialMask = 0xF0000000;
  static bool IsPlainPhoton(uint32_t word) { return (word >> 28) != 15; }
  static uint32_t Time(uint32_t word) { return word & 0x0FFFFFFF; }
  static uint16_t Dt(uint32_t) { return 0; }
  static uint8_t Channel(uint32_t word) {
    const uint32_t code = word >> 28;
    return static_cast<uint8_t>(code <= 4 ? code : 5);
  }
  static Event Decode(uint32_t word) {
    if (IsPlainPhoton(word)) return {Kind::kPhoton, Time(word), 0, Channel(word), 0, 0};
    const auto bits = static_cast<uint8_t>(word & 0xF);
    if (bits == 0) return {Kind::kOverflow, 0, 0, 0, 0, 210698240};
    return {Kind::kMarker, Time(word), 0, 0, bits, 0};
  }
};

// The HydraHarp layouts differ only in the overflow counts of version 1.
template <bool kT3, bool kVersion1>
struct HydraHarpFormat {
  static constexpr uint32_t kTimeMask = kT3 ? 0x3FF : 0x1FFFFFF;
  static constexpr uint64_t kWrap = kT3 ? 1024 : (kVersion1 ? 33552000 : 33554432);

  static constexpr uint32_t kSpecialMask = 0x80000000;
  static bool IsPlainPhoton(uint32_t word) { return (word >> 31) == 0; }
  static uint32_t Time(uint32_t word) { return word & kTimeMask; }
  static uint16_t Dt(uint32_t word) { return kT3 ? (word >> 10) & 0x7FFF : 0; }
  static uint8_t Channel(uint32_t word) { return (word >> 25) & 0x3F; }
  static Event Decode(uint32_t word) {
    if (IsPlainPhoton(word)) return {Kind::kPhoton, Time(word), Dt(word), Channel(word), 0, 0};
    const uint8_t channel = Channel(word);
    if (channel == 63) {
      const uint32_t count = Time(word);
      return {Kind::kOverflow, 0, 0, 0, 0, kVersion1 || count == 0 ? kWrap : kWrap * count};
    }
    if (channel >= 1 && channel <= 15) return {Kind::kMarker, Time(word), 0, 0, channel, 0};
    if (!kT3 && channel == 0) return {Kind::kPhoton, Time(word), 0, kSyncChannel, 0, 0};
    return {Kind::kNone, 0, 0, 0, 0, 0};
  }
};

template <>
struct Format<Layout::kHydraHarpV1T3> : HydraHarpFormat<true, true> {};
template <>
struct Format<Layout::kHydraHarpV1T2> : HydraHarpFormat<false, true> {};
template <>
struct Format<Layout::kHydraHarpT3> : HydraHarpFormat<true, false> {};
template <>
struct Format<Layout::kHydraHarpT2> : HydraHarpFormat<false, false> {};

// Calls `function` with a value of the Format type of `layout`.
template <typename Function>
decltype(auto) WithFormat(Layout layout, Function&& function) {
  switch (layout) {
    case Layout::kPicoHarpT3:
      return function(Format<Layout::kPicoHarpT3>());
    case Layout::kPicoHarpT2:
      return function(Format<Layout::kPicoHarpT2>());
    case Layout::kHydraHarpV1T3:
      return function(Format<Layout::kHydraHarpV1T3>());
    case Layout::kHydraHarpV1T2:
      return function(Format<Layout::kHydraHarpV1T2>());
    case Layout::kHydraHarpT3:
      return function(Format<Layout::kHydraHarpT3>());
    case Layout::kHydraHarpT2:
      break;
  }
  return function(Format<Layout::kHydraHarpT2>());
}

}  // namespace nimbrel::d7::backend::ptu
