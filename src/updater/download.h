#pragma once
// Downloading a release archive to a file, checked against the manifest's size and SHA-256.
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace cw::updater {

// Progress in percent (0..100), called on the downloading thread.
using ProgressFunc = std::function<void(double)>;

// GETs url into dest (created or truncated, mode 0666 before the umask) with no time limit
// besides ctx. expectedSize > 0 and a non-empty expectedSHA256 (lower-case hex, compared
// exactly) are checked at the end. On every failure after dest was created it is deleted.
Error ToFile(const ContextPtr& ctx, const std::string& url, const std::string& dest, const std::string& expectedSHA256,
             int64_t expectedSize, const ProgressFunc& progress);

// The extension of the URL's path including the dot ("" path or none: ".dmg").
std::string ArchiveExt(const std::string& url);

}  // namespace cw::updater
