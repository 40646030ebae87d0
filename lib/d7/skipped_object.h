// SkippedObject: something a vault's file holds but the vault does not show
// (a dataset that is not numeric, an attribute with no text form), named so
// that callers can tell the user what was left out and why.
#pragma once

#include <string>

namespace nimbrel::d7 {

struct SkippedObject {
  enum Kind { DATASET, ATTRIBUTE };

  Kind kind = DATASET;
  std::string name;    // as the file names it
  std::string reason;  // for example "string dataset: not numeric"
};

}  // namespace nimbrel::d7
