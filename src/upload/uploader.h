#pragma once
// Upload of managed-mode sessions to the backend's archive: an index of sessions waiting for
// upload ("index.json" next to the session files, 0600), the uploader that sends one session
// and deletes its local file once the backend has it, and a scheduler that retries every
// 5 minutes.
//
// Threads: every operation may be called from any thread. The index map is guarded by its
// reader/writer lock; saves are serialised by their own lock so an older snapshot never
// lands after a newer one. Background uploads run on the uploader's own task group.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/sessions.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/life_guard.h"
#include "base/task.h"

namespace cw::api {
class Client;
}

namespace cw::upload {

inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusUploading = "uploading";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusUploaded = "uploaded";  // reported, never stored

inline constexpr int kMaxRetryAttempts = 10;
inline constexpr Duration kRetryInterval = std::chrono::minutes(5);

struct IndexEntry {
  std::string name;
  std::string startTime;
  int64_t duration = 0;
  int64_t entryCount = 0;
  std::string status;
  std::optional<SysTime> lastAttempt;
  std::string lastError;
  int64_t attempts = 0;
};

// What the page sees of one waiting session.
struct PendingSessionInfo {
  std::string sessionId, name, startTime;
  int64_t duration = 0, entryCount = 0;
  std::string status, lastError;
  int64_t attempts = 0;
};
Json ToJson(const PendingSessionInfo& p);

class Index {
 public:
  Index(std::filesystem::path path, Clock& clock);
  // Missing file: empty. Unreadable ("failed to read index: %w") or unparsable ("failed to
  // parse index: %w"): the error, and the index stays empty.
  Error Load();
  Error Save();

  Error Add(const std::string& id, IndexEntry e);
  // "uploading" and "failed" count an attempt and stamp lastAttempt. "session %s not in index".
  Error SetStatus(const std::string& id, const std::string& status, const std::string& errText);
  Error Remove(const std::string& id);
  std::optional<IndexEntry> Get(const std::string& id) const;
  std::map<std::string, IndexEntry> GetPending() const;
  std::vector<std::string> PendingIDs() const;  // "pending" or "failed"
  std::map<std::string, IndexEntry> All() const;

 private:
  const std::filesystem::path path_;
  Clock& clock_;
  mutable std::shared_mutex mu_;  // guards entries_
  std::map<std::string, IndexEntry> entries_;
  std::mutex saveMu_;  // serialises Save
};

class UploadEventListener {
 public:
  virtual ~UploadEventListener() = default;
  virtual void OnUploadStatusChanged(const std::string& sessionID, const PendingSessionInfo& info) = 0;
};

using UploadFunc = std::function<Error(const api::SessionUploadPayload&)>;

// "Interviewer" -> "interviewer", "Me" -> "user", any other label in lower case.
std::string MapSpeaker(const std::string& label);

// A session id names a file in the sessions directory: plain names only.
Error ValidateSessionID(const std::string& id);

class Uploader {
 public:
  Uploader(UploadFunc send, std::filesystem::path sessionsDir, Clock& clock = SystemClock());
  // Sends through the backend client (not owned; must outlive the uploader).
  static std::unique_ptr<Uploader> OnClient(api::Client& client, std::filesystem::path sessionsDir,
                                            Clock& clock = SystemClock());
  ~Uploader();

  Error Register(const std::string& id, const std::string& name, const std::string& startTime, int64_t duration,
                 int64_t entryCount);
  Error Upload(const std::string& id);
  void UploadInBackground(const std::string& id);
  void RetryPending();
  void RetryPendingInBackground();
  std::vector<PendingSessionInfo> GetPendingSessions() const;
  Error DeleteSession(const std::string& id);
  void SetListener(UploadEventListener* l);  // not owned

  // Sends the session's current state (or "uploaded" once it left the index) to the listener.
  void Notify(const std::string& id);

  Index& index() { return index_; }
  // Joins the background uploads (tests, shut-down).
  void Wait() { tasks_.Wait(); }

 private:
  void complete(const std::string& id);
  std::filesystem::path sessionFile(const std::string& id) const;

  UploadFunc send_;
  const std::filesystem::path dir_;
  Index index_;
  std::mutex listenerMu_;  // guards listener_
  UploadEventListener* listener_ = nullptr;
  // Sessions being sent right now: the start-up retry, a scheduler pass and a manual retry can
  // meet on one session, and the backend must receive it once.
  std::mutex inFlightMu_;
  std::set<std::string> inFlight_;
  TaskGroup tasks_;  // last: stops before the members its tasks use
};

// Retries waiting uploads: one pass at once, then one every 5 minutes until stopped.
class RetryScheduler {
 public:
  RetryScheduler(Uploader& uploader, Clock& clock = SystemClock());
  ~RetryScheduler();
  void Start();  // a pass at once, then one every kRetryInterval after the last ended
  void Stop();
  bool Running() const;
  // One pass: uploads every waiting session below the attempt limit, marks the others failed.
  void Pass();

 private:
  void passAndRearm(uint64_t gen);

  Uploader& uploader_;
  Clock& clock_;
  // Guards what follows; never held during a pass. gen_ tells a pass whether the schedule it
  // belongs to still stands.
  mutable std::mutex mu_;
  bool running_ = false;
  uint64_t gen_ = 0;
  std::unique_ptr<Timer> timer_;
  TaskGroup tasks_;
  std::shared_ptr<LifeGuard<RetryScheduler>> alive_ = LifeGuard<RetryScheduler>::For(this);
};

}  // namespace cw::upload
