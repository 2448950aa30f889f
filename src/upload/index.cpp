/*
 * Keeps the upload index in memory and in a JSON file shaped as {"sessions": {id: entry}}. Add,
 * SetStatus and Remove change the map under the exclusive lock, release it, and then call Save.
 * Save encodes a snapshot under the shared lock and writes it out; readers get copies. Load parses
 * the whole file into a separate map and installs it only after every entry has decoded.
 */
#include <mutex>

#include "base/fileutil.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/timefmt.h"
#include "upload/uploader.h"

namespace cw::upload {

namespace {

// lastAttempt is written only when set, and lastError only when non-empty; DecodeEntry reads their
// absence back as unset and empty.
OJson EncodeEntry(const IndexEntry& e) {
  OJson j = OJson::object();
  j["name"] = e.name;
  j["startTime"] = e.startTime;
  j["duration"] = e.duration;
  j["entryCount"] = e.entryCount;
  j["status"] = e.status;
  if (e.lastAttempt) j["lastAttempt"] = FormatRFC3339Nano(*e.lastAttempt);
  if (!e.lastError.empty()) j["lastError"] = e.lastError;
  j["attempts"] = e.attempts;
  return j;
}

// A missing or null key leaves the field at its default; a present key of the wrong type fails the
// whole entry.
Expected<IndexEntry> DecodeEntry(const Json& j) {
  if (!j.is_object()) return Fail(NewError("entry is not an object"));
  IndexEntry e;
  auto str = [&](const char* k, std::string& out) -> Error {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_string()) return Errorf("%q is not a string", k);
    out = it->get<std::string>();
    return Error();
  };
  auto num = [&](const char* k, int64_t& out) -> Error {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_number_integer()) return Errorf("%q is not an integer", k);
    out = it->get<int64_t>();
    return Error();
  };
  std::string attempt;
  // The braced list evaluates its elements left to right, so every field is read before the first
  // error in list order is returned.
  for (auto e2 : {str("name", e.name), str("startTime", e.startTime), str("status", e.status),
                  str("lastError", e.lastError), str("lastAttempt", attempt), num("duration", e.duration),
                  num("entryCount", e.entryCount), num("attempts", e.attempts)})
    if (e2) return Fail(e2);
  if (!attempt.empty()) {
    auto t = ParseRFC3339(attempt);
    if (!t) return Fail(t.error());
    e.lastAttempt = *t;
  }
  return e;
}

}  // namespace

Index::Index(std::filesystem::path path, Clock& clock) : path_(std::move(path)), clock_(clock) {}

Error Index::Load() {
  auto text = ReadFile(path_);
  if (!text) {
    // A missing file returns success without touching entries_.
    if (IsNotExist(text.error())) return Error();
    return Errorf("failed to read index: %w", text.error());
  }
  auto j = ParseJson(*text);
  if (!j) return Errorf("failed to parse index: %w", j.error());
  std::map<std::string, IndexEntry> loaded;
  if (!j->is_object()) return Errorf("failed to parse index: %w", NewError("not an object"));
  auto it = j->find("sessions");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_object()) return Errorf("failed to parse index: %w", NewError("\"sessions\" is not an object"));
    for (const auto& [id, v] : it->items()) {
      auto e = DecodeEntry(v);
      // One bad entry fails the load, e.g. failed to parse index: session x: "name" is not a
      // string, and entries_ keeps what it held.
      if (!e) return Errorf("failed to parse index: %w", Errorf("session %s: %w", id, e.error()));
      loaded[id] = std::move(*e);
    }
  }
  std::unique_lock lk(mu_);
  entries_ = std::move(loaded);
  return Error();
}

Error Index::Save() {
  // Save takes saveMu_ before mu_, and the mutators release mu_ before calling Save, so mu_ is
  // never held while waiting for saveMu_.
  std::lock_guard save(saveMu_);
  std::string text;
  {
    std::shared_lock lk(mu_);
    OJson sessions = OJson::object();
    for (const auto& [id, e] : entries_) sessions[id] = EncodeEntry(e);
    OJson j = OJson::object();
    j["sessions"] = std::move(sessions);
    try {
      // dump throws on strings that are not valid UTF-8, which is returned as an error instead.
      text = j.dump(2);
    } catch (const std::exception& e) {
      return Errorf("failed to serialize index: %w", NewError(e.what()));
    }
  }
  if (auto e = MakeDirs(path_.parent_path(), 0700)) return e;
  return WriteFileAtomic(path_, text, 0600);
}

Error Index::Add(const std::string& id, IndexEntry e) {
  {
    std::unique_lock lk(mu_);
    entries_[id] = std::move(e);
  }
  // The in-memory change stays even when the save fails.
  return Save();
}

Error Index::SetStatus(const std::string& id, const std::string& status, const std::string& errText) {
  {
    std::unique_lock lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Errorf("session %s not in index", id);
    auto& e = it->second;
    e.status = status;
    e.lastError = errText;
    // Example: pending to uploading counts attempt 1, a send error back to pending counts nothing,
    // and the next uploading counts attempt 2.
    if (status == kStatusUploading || status == kStatusFailed) {
      e.attempts++;
      e.lastAttempt = clock_.Now();
    }
  }
  return Save();
}

Error Index::Remove(const std::string& id) {
  {
    std::unique_lock lk(mu_);
    // Erasing an absent id changes nothing but still saves.
    entries_.erase(id);
  }
  return Save();
}

std::optional<IndexEntry> Index::Get(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, IndexEntry> Index::GetPending() const {
  std::shared_lock lk(mu_);
  std::map<std::string, IndexEntry> out;
  for (const auto& [id, e] : entries_)
    if (e.status == kStatusPending || e.status == kStatusFailed) out[id] = e;
  return out;
}

// Ids come out in the map's sorted order.
std::vector<std::string> Index::PendingIDs() const {
  std::vector<std::string> out;
  for (const auto& [id, e] : GetPending()) out.push_back(id);
  return out;
}

std::map<std::string, IndexEntry> Index::All() const {
  std::shared_lock lk(mu_);
  return entries_;
}

}  // namespace cw::upload
