#pragma once
// Reading the fields of a backend record: an absent key or null reads as the empty value, a
// value of the wrong type is an error (the first one is kept), so a malformed body is reported
// instead of half-read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace cw::api {

class FieldReader {
 public:
  // what names the record in error texts ("context", "vacancy", ...).
  FieldReader(const Json& j, std::string_view what);

  std::string Str(const char* key);
  int64_t Int(const char* key);
  std::optional<int64_t> OptInt(const char* key);
  std::vector<std::string> Strs(const char* key);
  // The nested value when it is present and an object (or array); nullptr when absent or null.
  const Json* Obj(const char* key);
  const Json* Arr(const char* key);

  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  const Error& err() const { return err_; }

 private:
  const Json* Get(const char* key);
  void Mistyped(const char* key, const char* want);

  const Json& j_;
  std::string what_;
  Error err_;
};

void PutIfNotEmpty(OJson& j, const char* key, const std::string& v);

}  // namespace cw::api

namespace cw::api {
// An id as one path segment: everything but unreserved characters is percent-encoded, so an id
// can never reach another route ("../x", "a?b").
std::string PathSegment(std::string_view id);
}  // namespace cw::api
