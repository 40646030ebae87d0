// One libFuzzer program per entry point; the build names the entry with
// NIMBREL_FUZZ_ENTRY.
#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return nimbrel::fuzz::NIMBREL_FUZZ_ENTRY(data, size);
}
