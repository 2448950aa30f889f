/*
 * Implements FieldReader, which reads typed fields from one JSON record and keeps the first type
 * error in err_, along with PutIfNotEmpty and PathSegment. Every typed getter goes through Get,
 * which treats an absent key and null alike. On a wrong type a getter calls Mistyped, which
 * records the error, and the getter then returns an empty value. Callers read all their fields
 * first and check err() once.
 */
#include "api/wire_fields.h"

#include <cctype>

#include "base/gofmt.h"
#include "base/json.h"

namespace cw::api {

FieldReader::FieldReader(const Json& j, std::string_view what) : j_(j), what_(what) {
  // A non-object record is recorded as an error, but reading continues: Get returns nullptr for
  // every key, so all fields come back empty.
  if (!j_.is_object() && !j_.is_null()) Fail(Errorf("invalid %s data: not an object", what_));
}

const Json* FieldReader::Get(const char* key) {
  if (!j_.is_object()) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::Mistyped(const char* key, const char* want) {
  Fail(Errorf("invalid %s data: %q is not %s", what_, key, want));
}

std::string FieldReader::Str(const char* key) {
  auto v = Get(key);
  if (!v) return "";
  if (!v->is_string()) {
    Mistyped(key, "a string");
    return "";
  }
  return v->get<std::string>();
}

int64_t FieldReader::Int(const char* key) { return OptInt(key).value_or(0); }

std::optional<int64_t> FieldReader::OptInt(const char* key) {
  auto v = Get(key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  // A whole number written as 3.0 is still the number 3.
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Round-trip test: 3.0 casts to 3 and back to 3.0, so it passes. 3.5 casts to 3, which differs
    // from 3.5, so it is reported as mistyped.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  Mistyped(key, "an integer");
  return std::nullopt;
}

std::vector<std::string> FieldReader::Strs(const char* key) {
  std::vector<std::string> out;
  auto v = Get(key);
  if (!v) return out;
  if (!v->is_array()) {
    Mistyped(key, "a list");
    return out;
  }
  for (const auto& e : *v) {
    if (!e.is_string()) {
      Mistyped(key, "a list of strings");
      // One non-string element empties the whole result instead of keeping the strings read before
      // it.
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

const Json* FieldReader::Obj(const char* key) {
  auto v = Get(key);
  if (v && !v->is_object()) {
    Mistyped(key, "an object");
    return nullptr;
  }
  return v;
}

const Json* FieldReader::Arr(const char* key) {
  auto v = Get(key);
  if (v && !v->is_array()) {
    Mistyped(key, "a list");
    return nullptr;
  }
  return v;
}

void PutIfNotEmpty(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace cw::api

namespace cw::api {
std::string PathSegment(std::string_view id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble is written first, then the low one: '/' (0x2F) becomes "%2F" and a space
      // becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // "." and ".." alone would still name another route.
  if (out == "." || out == "..") {
    // Each dot becomes %2E, so ".." is returned as "%2E%2E".
    std::string esc;
    for (size_t i = 0; i < out.size(); ++i) esc += "%2E";
    return esc;
  }
  return out;
}
}  // namespace cw::api
