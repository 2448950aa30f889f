#pragma once
#include <nlohmann/json.hpp>

namespace cw {
using Json = nlohmann::json;
// Key order is part of the format wherever a file or a peer sees the output.
using OJson = nlohmann::ordered_json;
}  // namespace cw
