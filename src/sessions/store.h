#pragma once
// The local session store: one JSON file per interview session in ~/.cuewise/sessions, and
// the counter that numbers default session names. These functions hold no application
// state; the application keeps the running Session and its lock and calls them.
//
// Thread safety: CreateSession and GetNextSessionName serialise on one process-wide counter
// lock. A Session value itself is not synchronised; its owner guards it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/timefmt.h"

namespace cw::sessions {

namespace fs = std::filesystem;

inline constexpr const char* kCounterFileName = "session-counter.json";
inline constexpr const char* kLegacyIndexFileName = "sessions-index.json";
// How a session that is still running stores its end time.
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
inline constexpr const char* kDefaultNameFormat = "Interview #%d";

// One utterance of the session (or a screenshot request), optionally with its AI answer.
struct Entry {
  std::string id;
  SysTime timestamp{};
  int64_t elapsed_secs = 0;
  std::string speaker;  // "Interviewer" or "Me"
  std::string text;
  std::string ai_response;  // empty = none
};

// The record stored in "<id>.json".
struct Session {
  std::string id;
  std::string name;
  std::string vacancy_id;  // empty = none
  SysTime start_time{};
  std::optional<SysTime> end_time;  // none while the session runs
  int64_t duration = 0;             // whole seconds
  std::vector<Entry> entries;
  std::string ai_session_id;  // empty = none
  bool was_premium = false;
};

// The shapes handed to the interface: times in Unix milliseconds, end 0 while running.
struct EntryJS {
  std::string id;
  int64_t timestamp = 0;
  int64_t elapsed_secs = 0;
  std::string speaker;
  std::string text;
  std::string ai_response;
};
struct SessionJS {
  std::string id;
  std::string name;
  int64_t start_time = 0;
  int64_t end_time = 0;
  int64_t duration = 0;
  std::vector<EntryJS> entries;
};

struct Counter {
  int64_t next_index = 1;
};

// ---- JSON forms ----
// Keys in file order; "vacancyId", "aiSessionId" and "aiResponse" are left out when empty,
// "endTime" is always present and "entries" is always an array.
OJson EntryToJson(const Entry& e);
OJson SessionToJson(const Session& s);
// The file's bytes: two-space indentation, no trailing newline.
Expected<std::string> MarshalSession(const Session& s);
// Accepts what MarshalSession writes; keys other than "id" and "startTime" may be missing.
Expected<Session> SessionFromJson(const Json& j);
Expected<Session> LoadSession(const fs::path& path);

SessionJS sessionToJS(const Session& s);
OJson ToJson(const EntryJS& e);
OJson ToJson(const SessionJS& s);

// ---- Directory and counter ----
// ~/.cuewise/sessions; "failed to get home directory: %w" when the home is unknown.
Expected<fs::path> getSessionsDir();
// Creates the directory (0755, with parents) and returns it.
Expected<fs::path> ensureSessionsDir();
// The path of a session's file; fails for an id that could name anything outside the
// directory or clash with the store's own files.
Expected<fs::path> SessionFilePath(const fs::path& dir, const std::string& id);

// Reads the counter; without a counter file, migrates from the legacy index.
Expected<Counter> loadCounter();
Error saveCounter(const Counter& c);
// The counter taken from "sessions-index.json" in dir (saved as the new counter), or 1.
Counter migrateFromIndex(const fs::path& dir);

// ---- Operations ----
// New session named name (or "Interview #<nextIndex>" when empty), started now, saved; the
// counter is incremented in either case. On error nothing further is written.
Expected<Session> CreateSession(const std::string& name, Clock& clock = SystemClock());
// Ensures the directory and writes the session's file atomically (mode 0644).
Error SaveSession(const Session& s);
// Sets the end time to now and the duration to the elapsed whole seconds, then saves.
Error EndSession(Session& s, Clock& clock = SystemClock());
// Appends a new entry (in memory only) and returns it.
Entry AddEntryToSession(Session& s, const std::string& speaker, const std::string& text, const std::string& ai_response,
                        Clock& clock = SystemClock());
// "Interview #<nextIndex>" without changing the counter.
Expected<std::string> GetNextSessionName();

// Whole seconds from the session's start to now, truncated toward zero.
int64_t ElapsedSeconds(const Session& s, SysTime now);

// Attaches response to the newest entry, among the newest min(n, 2 * batch_size), whose
// speaker and text equal those of the batch's last utterance and which has no answer yet;
// prints "[DEBUG] Attached AI response to batch (last entry): [...]". True when attached.
bool AttachAIResponse(Session& s, std::string_view last_speaker, std::string_view last_text, size_t batch_size,
                      const std::string& response);

// text cut to its first max_bytes bytes, followed by "..." when it was longer.
std::string CutText(std::string_view text, size_t max_bytes);

// ---- UUIDs ----
// A random version-4 UUID in the canonical lower-case 36-character form.
std::string NewUUID();
bool IsCanonicalUUIDv4(std::string_view s);

}  // namespace cw::sessions
