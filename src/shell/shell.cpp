/*
 * Implements the operation table, the bridge's wire format, the media-type lookup for page files,
 * FakeShell's recorders and a shape check for JSON values. HandleCallMessage turns one parsed call
 * into its answer through OperationTable::Call, which maps unknown names and handler exceptions to
 * error results. CheckShape compares a value against an example value of the expected shape and
 * names the first mismatching path.
 */
#include "shell/shell.h"

#include <cmath>

#include "base/gofmt.h"
#include "base/json.h"
#include "shell/bind.h"
#include "shell/fake_shell.h"

namespace cw::shell {

// Only the text after the last dot counts, and it is compared case-sensitively. A name with no dot
// or an unlisted extension, e.g. "logo.PNG", gets application/octet-stream.
const char* MimeType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "txt" || ext == "md") return "text/plain";
  return "application/octet-stream";
}

namespace {

// At most the first 100 bytes of a name the page sent, cut at a character boundary, so an
// error never echoes a megabyte back.
std::string QuotedPrefix(const std::string& name) {
  constexpr size_t kMax = 100;
  if (name.size() <= kMax) return name;
  // When byte 100 is a UTF-8 continuation byte (10xxxxxx), step back to the start of its
  // character. For example, if a 3-byte character starts at index 99, n stops at 99 and bytes
  // 0..98 are kept.
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

}  // namespace

// Adding a name again replaces its handler.
void OperationTable::Add(const std::string& name, OpHandler h) { ops_[name] = std::move(h); }
bool OperationTable::Has(const std::string& name) const { return ops_.count(name) != 0; }
// Lanes are stored apart from handlers, so SetLane may come before or after Add. Names without a
// lane run fast.
void OperationTable::SetLane(const std::string& name, Lane lane) { lanes_[name] = lane; }
Lane OperationTable::LaneOf(const std::string& name) const {
  auto it = lanes_.find(name);
  return it == lanes_.end() ? Lane::kFast : it->second;
}

OpResult OperationTable::Call(const std::string& name, const Json& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return Fail(Errorf("unknown method %q", QuotedPrefix(name)));
  try {
    // Arguments that are not an array are replaced by an empty array, so handlers always receive a
    // list.
    return it->second(args.is_array() ? args : Json::array());
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", name, e.what()));
  }
}

OpResult OperationTable::Call(const std::string& name) const { return Call(name, Json::array()); }

// The names come out sorted, since std::map iterates in key order.
std::vector<std::string> OperationTable::Names() const {
  std::vector<std::string> out;
  for (auto& [k, v] : ops_) out.push_back(k);
  return out;
}

// Every answer carries an id, null when the message has none, plus either result or error. A
// message without a string method is refused before any operation runs.
Json HandleCallMessage(const OperationTable& ops, const Json& msg) {
  Json out = Json::object();
  if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string()) {
    out["id"] = msg.is_object() && msg.contains("id") ? msg["id"] : Json();
    out["error"] = "invalid call message";
    return out;
  }
  out["id"] = msg.contains("id") ? msg["id"] : Json();
  auto r = ops.Call(msg["method"].get<std::string>(), msg.contains("args") ? msg["args"] : Json::array());
  // A successful null result still writes a "result" key holding null, so the page can tell
  // success from failure by key.
  if (r) out["result"] = std::move(*r);
  else out["error"] = r.error().Text();
  return out;
}

Json EventMessage(const std::string& name, const Json& args) {
  // Non-array args are sent as [], matching what Call hands to handlers.
  return Json{{"event", name}, {"args", args.is_array() ? args : Json::array()}};
}

void FakeShell::Emit(const std::string& name, const Json& args) {
  std::lock_guard lk(mu_);
  events_.push_back({name, args});
}
void FakeShell::SetTitle(const std::string& title) {
  std::lock_guard lk(mu_);
  title_ = title;
}
void FakeShell::SetAlwaysOnTop(bool on) {
  std::lock_guard lk(mu_);
  on_top_ = on;
}
void FakeShell::Hide() {
  std::lock_guard lk(mu_);
  hidden_ = true;
}
void FakeShell::Quit() {
  std::lock_guard lk(mu_);
  quit_ = true;
}
void FakeShell::ShowMessageDialog(const std::string& title, const std::string& message) {
  std::lock_guard lk(mu_);
  dialogs_.emplace_back(title, message);
}
std::vector<FakeShell::Event> FakeShell::Events() {
  std::lock_guard lk(mu_);
  return events_;
}
std::vector<FakeShell::Event> FakeShell::Events(const std::string& name) {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}
void FakeShell::ClearEvents() {
  std::lock_guard lk(mu_);
  events_.clear();
}
std::string FakeShell::title() {
  std::lock_guard lk(mu_);
  return title_;
}
std::optional<bool> FakeShell::alwaysOnTop() {
  std::lock_guard lk(mu_);
  return on_top_;
}
bool FakeShell::hidden() {
  std::lock_guard lk(mu_);
  return hidden_;
}
bool FakeShell::quit() {
  std::lock_guard lk(mu_);
  return quit_;
}
std::vector<std::pair<std::string, std::string>> FakeShell::dialogs() {
  std::lock_guard lk(mu_);
  return dialogs_;
}

}  // namespace cw::shell

namespace cw::shell {

namespace {

// Names the shape an example stands for in error texts. A list is described by its first element,
// so [[1]] reads "list of list of integer".
std::string ShapeName(const Json& example) {
  switch (example.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return example.empty() ? "list" : "list of " + ShapeName(example[0]);
    default:
      return "any value";
  }
}

// Walks the value and the example together, growing where into a path such as "items[2].name" for
// the first mismatch. An empty where means the top level, where the error has no prefix.
Error CheckShapeAt(const Json& v, const Json& example, const std::string& where) {
  auto refuse = [&] {
    return where.empty() ? Errorf("expected %s", ShapeName(example))
                         : Errorf("%s: expected %s", where, ShapeName(example));
  };
  switch (example.type()) {
    case Json::value_t::null:
      // A null example accepts any value.
      return {};
    case Json::value_t::string:
      return v.is_string() ? Error{} : refuse();
    case Json::value_t::boolean:
      return v.is_boolean() ? Error{} : refuse();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // An integer example also takes a float with no fraction and a magnitude below 2^53. For
      // example, 3.0 passes, but 3.5 and 1e16 are refused.
      if (v.is_number_integer()) return {};
      if (v.is_number_float() && v.get<double>() == std::trunc(v.get<double>()) &&
          std::fabs(v.get<double>()) < 9007199254740992.0)
        return {};
      return refuse();
    case Json::value_t::number_float:
      // A float example accepts any number, integers included.
      return v.is_number() ? Error{} : refuse();
    case Json::value_t::object:
      if (!v.is_object()) return refuse();
      for (auto it = example.begin(); it != example.end(); ++it) {
        auto f = v.find(it.key());
        // Fields missing from the value or null in it are not checked, and fields the example
        // lacks are ignored.
        if (f == v.end() || f->is_null()) continue;
        if (Error e = CheckShapeAt(*f, it.value(), where.empty() ? it.key() : where + "." + it.key())) return e;
      }
      return {};
    case Json::value_t::array:
      if (!v.is_array()) return refuse();
      // An empty example list accepts a list of anything. Otherwise every element must match the
      // example's first element.
      if (example.empty()) return {};
      for (size_t i = 0; i < v.size(); ++i)
        if (Error e = CheckShapeAt(v[i], example[0], Sprintf("%s[%d]", where, i))) return e;
      return {};
    default:
      return {};
  }
}

}  // namespace

Error CheckShape(const Json& value, const Json& example) { return CheckShapeAt(value, example, ""); }

}  // namespace cw::shell
