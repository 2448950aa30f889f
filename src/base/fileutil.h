#pragma once
// File helpers. Every file the program writes goes through WriteFileAtomic: a crash or a
// full disk never leaves a half-written file behind.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cw {

namespace fs = std::filesystem;

// Typed node for "file does not exist", so callers can tell a missing file apart.
struct NotExistError : ErrorNode {
  using ErrorNode::ErrorNode;
};
inline bool IsNotExist(const Error& e) { return e.As<NotExistError>() != nullptr; }

// Writes data to a temporary file in the same directory, created with `mode` from the
// first byte, flushes it to disk and renames it over path. The directory must exist.
Error WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0600);
Expected<std::string> ReadFile(const fs::path& path);
// Creates the directory and its parents with mode (existing ones are left as they are).
Error MakeDirs(const fs::path& dir, unsigned mode = 0755);

// The user's home directory as the operating system reports it.
Expected<fs::path> HomeDir();
// The system's temporary directory.
fs::path SystemTempDir();

}  // namespace cw
