// UTF-8 validation: protobuf string fields must hold valid UTF-8, or the
// record that carries them cannot be parsed again.
#pragma once

#include <string_view>

namespace nimbrel::d7::backend::seven {

bool IsValidUtf8(std::string_view text);

}  // namespace nimbrel::d7::backend::seven
