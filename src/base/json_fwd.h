#pragma once
// The JSON type names without the library's large header: enough for declarations. Files that
// build, read or copy values include base/json.h.
#include <nlohmann/json_fwd.hpp>

namespace cw {
using Json = nlohmann::json;
// Key order is part of the format wherever a file or a peer sees the output.
using OJson = nlohmann::ordered_json;
}  // namespace cw
