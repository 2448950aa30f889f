#pragma once
// Files compiled into the program (UI bundle, prompt templates, built-in configuration).
#include <cstddef>
#include <string_view>

namespace cw {

struct EmbeddedFile {
  const char* path;  // relative, "/"-separated; nullptr ends a table
  const char* data;
  size_t size;
};

inline const EmbeddedFile* FindEmbedded(const EmbeddedFile* table, std::string_view path) {
  for (auto* f = table; f->path; ++f)
    if (path == f->path) return f;
  return nullptr;
}

}  // namespace cw
