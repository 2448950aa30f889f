/*
 * Sends one stored session to the backend and keeps its index entry in step. Upload reads the
 * local session file into a payload, marks the entry uploading and calls the injected send
 * function. On success, or when the session has no entries, it removes the file and the entry;
 * otherwise it sets the entry back to pending or to failed. inFlight_ lets only one Upload run per
 * id at a time, and the listener hears of each status change.
 */
#include "upload/uploader.h"

#include <algorithm>
#include <cctype>

#include "api/client.h"
#include "api/errors.h"
#include "base/fileutil.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "base/scope.h"

namespace cw::upload {

namespace {

const char* kComponent = "upload";

// Missing or null keys read as empty; a wrong type also reads as empty but records an error, and
// only the first one is kept in err, so parsing goes on and the caller checks once.
std::string Str(const Json& j, const char* key, Error& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) {
    if (!err) err = Errorf("%q is not a string", key);
    return "";
  }
  return it->get<std::string>();
}

int64_t Int(const Json& j, const char* key, Error& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) {
    if (!err) err = Errorf("%q is not an integer", key);
    return 0;
  }
  return it->get<int64_t>();
}

// The local session file as the upload needs it; times stay the strings found in the file.
Expected<api::SessionUploadPayload> ReadLocalSession(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(Errorf("failed to read session file: %w", text.error()));
  auto j = ParseJson(*text);
  if (!j) return Fail(Errorf("failed to parse session file: %w", j.error()));
  if (!j->is_object()) return Fail(Errorf("failed to parse session file: %w", NewError("not an object")));
  Error err;
  api::SessionUploadPayload p;
  p.localId = Str(*j, "id", err);
  p.vacancyId = Str(*j, "vacancyId", err);
  p.name = Str(*j, "name", err);
  p.startTime = Str(*j, "startTime", err);
  p.endTime = Str(*j, "endTime", err);
  p.duration = Int(*j, "duration", err);
  if (auto it = j->find("entries"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) {
      err = NewError("\"entries\" is not a list");
    } else {
      for (const auto& e : *it) {
        if (!e.is_object()) {
          if (!err) err = NewError("an entry is not an object");
          // The loop stops at the first entry that is not an object, and the read then fails as a
          // whole.
          break;
        }
        api::SessionUploadEntry u;
        u.timestamp = Str(e, "timestamp", err);
        u.elapsedSecs = Int(e, "elapsedSecs", err);
        u.speaker = MapSpeaker(Str(e, "speaker", err));
        u.text = Str(e, "text", err);
        u.aiResponse = Str(e, "aiResponse", err);
        p.entries.push_back(std::move(u));
      }
    }
  }
  // Any error fails the read, so a partly parsed payload is never sent.
  if (err) return Fail(Errorf("failed to parse session file: %w", err));
  return p;
}

PendingSessionInfo InfoOf(const std::string& id, const IndexEntry& e) {
  return {id, e.name, e.startTime, e.duration, e.entryCount, e.status, e.lastError, e.attempts};
}

}  // namespace

Json ToJson(const PendingSessionInfo& p) {
  Json j{{"sessionId", p.sessionId},   {"name", p.name},     {"startTime", p.startTime}, {"duration", p.duration},
         {"entryCount", p.entryCount}, {"status", p.status}, {"attempts", p.attempts}};
  if (!p.lastError.empty()) j["lastError"] = p.lastError;
  return j;
}

// tolower gets an unsigned char, avoiding undefined behaviour for bytes above 127; e.g. "Guest"
// becomes "guest".
std::string MapSpeaker(const std::string& label) {
  if (label == "Interviewer") return "interviewer";
  if (label == "Me") return "user";
  std::string out = label;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Error ValidateSessionID(const std::string& id) {
  // Example: "abc_1.x" passes, while "a/b", ".." and ".hidden" fail, so an id cannot point into
  // another directory.
  bool ok = !id.empty() && id.size() <= 128 && id.front() != '.';
  for (unsigned char c : id) ok = ok && (std::isalnum(c) || c == '-' || c == '_' || c == '.');
  if (!ok) return Errorf("invalid session id %q", id);
  return Error();
}

// dir_ is declared before index_, so it is already set when index_ is built from it; a load
// failure is only logged.
Uploader::Uploader(UploadFunc send, std::filesystem::path sessionsDir, Clock& clock)
    : send_(std::move(send)), dir_(std::move(sessionsDir)), index_(dir_ / "index.json", clock) {
  if (auto e = index_.Load())
    LogWarn("failed to load session index, starting fresh", {{"component", kComponent}, {"err", e}});
}

std::unique_ptr<Uploader> Uploader::OnClient(api::Client& client, std::filesystem::path sessionsDir, Clock& clock) {
  return std::make_unique<Uploader>(
      [&client](const api::SessionUploadPayload& p) { return api::UploadSession(client, p); }, std::move(sessionsDir),
      clock);
}

// Shutdown runs in the body, before any member is destroyed, so running tasks still find send_,
// index_ and the locks.
Uploader::~Uploader() { tasks_.Shutdown(); }

std::filesystem::path Uploader::sessionFile(const std::string& id) const { return dir_ / (id + ".json"); }

Error Uploader::Register(const std::string& id, const std::string& name, const std::string& startTime, int64_t duration,
                         int64_t entryCount) {
  Error e = ValidateSessionID(id);
  if (!e) {
    IndexEntry entry;
    entry.name = name;
    entry.startTime = startTime;
    entry.duration = duration;
    entry.entryCount = entryCount;
    entry.status = kStatusPending;
    e = index_.Add(id, std::move(entry));
  }
  if (e) LogError("failed to register session in index", {{"component", kComponent}, {"sessionId", id}, {"err", e}});
  return e;
}

Error Uploader::Upload(const std::string& id) {
  if (auto e = ValidateSessionID(id)) return e;
  // Only sessions handed over for upload leave the machine (and lose their local file).
  {
    std::lock_guard lk(inFlightMu_);
    // A second Upload for the same id returns at once with an error instead of waiting.
    if (!inFlight_.insert(id).second) return Errorf("session %s is already being uploaded", id);
  }
  // Runs on every return below, freeing the id.
  ScopeGuard done([&] {
    std::lock_guard lk(inFlightMu_);
    inFlight_.erase(id);
  });
  if (!index_.Get(id)) return Errorf("session %s not in index", id);
  auto payload = ReadLocalSession(sessionFile(id));
  if (!payload) return payload.error();
  // A session with no entries is not sent; it is completed as if it had been uploaded.
  if (payload->entries.empty()) {
    LogInfo("session has no entries, skipping upload", {{"component", kComponent}, {"sessionId", id}});
    complete(id);
    return Error();
  }
  // Marking the session uploading counts the attempt and saves it before the send.
  if (auto e = index_.SetStatus(id, kStatusUploading, "")) return e;
  Notify(id);

  if (auto e = send_(*payload)) {
    // A validation error marks the session failed and returns success, so callers do not log it;
    // any other error puts it back to pending with the error text and is returned.
    if (auto api = api::AsAPIError(e); api && api->code == api::kCodeValidationError) {
      LogWarn("validation error uploading session", {{"component", kComponent}, {"sessionId", id}, {"err", e}});
      index_.SetStatus(id, kStatusFailed, api->message);
      Notify(id);
      return Error();
    }
    index_.SetStatus(id, kStatusPending, e.Text());
    Notify(id);
    return e;
  }
  LogInfo("session uploaded successfully", {{"component", kComponent}, {"sessionId", id}});
  complete(id);
  return Error();
}

void Uploader::complete(const std::string& id) {
  auto path = sessionFile(id);
  std::error_code ec;
  // remove returns false with no error code when the file was already gone; only other failures
  // are logged.
  if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    LogError("failed to delete session file",
             {{"component", kComponent}, {"path", path.string()}, {"err", NewError(ec.message())}});
  if (auto e = index_.Remove(id))
    LogError("failed to remove session from index", {{"component", kComponent}, {"sessionId", id}, {"err", e}});
  // With the entry removed, Notify reports "uploaded".
  Notify(id);
}

void Uploader::UploadInBackground(const std::string& id) {
  // id is copied into the task, since the caller's string may be gone by the time the task runs.
  tasks_.Go("session-upload", [this, id] {
    if (auto e = Upload(id))
      LogError("background upload failed", {{"component", kComponent}, {"sessionId", id}, {"err", e}});
  });
}

void Uploader::RetryPending() {
  // Runs the uploads one by one on the calling thread, over a snapshot of the ids.
  for (const auto& id : index_.PendingIDs())
    if (auto e = Upload(id)) LogWarn("retry upload failed", {{"component", kComponent}, {"sessionId", id}, {"err", e}});
}

void Uploader::RetryPendingInBackground() {
  tasks_.Go("upload-retry-pending", [this] { RetryPending(); });
}

std::vector<PendingSessionInfo> Uploader::GetPendingSessions() const {
  std::vector<PendingSessionInfo> out;
  // Every index entry is listed, whatever its status.
  for (const auto& [id, e] : index_.All()) out.push_back(InfoOf(id, e));
  return out;
}

// The listener is not notified here; file errors other than absence are only logged, and the index
// result is returned.
Error Uploader::DeleteSession(const std::string& id) {
  if (auto e = ValidateSessionID(id)) return e;
  std::error_code ec;
  std::filesystem::remove(sessionFile(id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    LogWarn("failed to delete session file",
            {{"component", kComponent}, {"sessionId", id}, {"err", NewError(ec.message())}});
  return index_.Remove(id);
}

void Uploader::SetListener(UploadEventListener* l) {
  std::lock_guard lk(listenerMu_);
  listener_ = l;
}

void Uploader::Notify(const std::string& id) {
  UploadEventListener* l;
  {
    std::lock_guard lk(listenerMu_);
    l = listener_;
  }
  // The pointer is read under listenerMu_ and called after the lock is released.
  if (!l) return;
  auto e = index_.Get(id);
  if (e) {
    l->OnUploadStatusChanged(id, InfoOf(id, *e));
  } else {
    PendingSessionInfo info;
    info.sessionId = id;
    info.status = kStatusUploaded;
    l->OnUploadStatusChanged(id, info);
  }
}

}  // namespace cw::upload
