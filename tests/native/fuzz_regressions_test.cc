// Replays the seed inputs and every input a fuzzer ever found through the
// fuzzers' own entry points. Built with the ordinary compiler, it keeps the
// fixed faults fixed; built in the sanitizer tree it checks them for bad
// memory accesses as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_entries.h"

namespace nimbrel::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputsOf(const std::string& target) {
  std::vector<fs::path> inputs;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(NIMBREL_FUZZ_DIR) / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
  }
  return inputs;
}

class FuzzRegressions : public testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzRegressions, EveryKeptInputIsHandled) {
  const FuzzTarget& target = GetParam();
  const std::vector<fs::path> inputs = InputsOf(target.name);
  EXPECT_FALSE(inputs.empty()) << "no seeds for " << target.name;
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    std::ifstream stream(input, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(stream)),
                            std::istreambuf_iterator<char>());
    EXPECT_EQ(target.entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

// Names far longer than any file name reach the parser through attribute
// keys; they once overflowed the stack.
TEST(FuzzRegressions, LongBundleNamesAreParsedWithoutRecursion) {
  for (const std::string& name :
       {std::string(1 << 20, 'a') + ".txt", std::string(1 << 20, 'b') + "@12x3.uint16",
        "c@" + std::string(1 << 20, '7') + ".int8"}) {
    EXPECT_EQ(FuzzBundleName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(AllTargets, FuzzRegressions, testing::ValuesIn(FuzzTargets()),
                         [](const testing::TestParamInfo<FuzzTarget>& target) {
                           return std::string(target.param.name);
                         });

}  // namespace
}  // namespace nimbrel::fuzz
