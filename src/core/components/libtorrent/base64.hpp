// Standard Base64 (with padding) for resume files and REST bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

std::string base64_encode(std::string_view bytes);
// Tolerates missing or extra "=" padding; nothing for text that is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace corvane
