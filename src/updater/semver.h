#pragma once
// Semantic versions as release manifests write them: no leading "v"; the short forms
// MAJOR and MAJOR.MINOR stand for MAJOR.0.0 and MAJOR.MINOR.0.
#include <string_view>

namespace cw::updater {

// True for MAJOR[.MINOR[.PATCH[-PRERELEASE][+BUILD]]] without leading zeros; a
// pre-release or build suffix needs the full MAJOR.MINOR.PATCH.
bool IsValidVersion(std::string_view v);

// Precedence of two valid versions: negative, zero or positive. Build metadata is ignored;
// a pre-release ranks below its release. An invalid version ranks below every valid one.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace cw::updater
