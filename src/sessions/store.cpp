/*
 * Stores interview sessions as one JSON file per session under the user's home directory, plus a
 * counter file that numbers default session names. Loading goes through ReadFile, ParseJson and
 * SessionFromJson, whose typed field readers reject wrong types and name the field. Saving goes
 * through SessionToJson, Dump and an atomic owner-only write. CreateSession and GetNextSessionName
 * hold one process-wide mutex around counter access, and a missing counter file is migrated from
 * the legacy index. A separate JS form gives times as Unix milliseconds, and UUID helpers create
 * and check version-4 ids.
 */
#include "sessions/store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "base/fileutil.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/printer.h"

namespace cw::sessions {
namespace {

// Serialises counter read-modify-write so two sessions never get the same default number.
std::mutex& CounterMutex() {
  // A function-local static is initialised once, even when first used from several threads.
  static std::mutex mu;
  return mu;
}

std::string FormatTime(SysTime t) { return FormatRFC3339Nano(t); }

// The system clock counts nanoseconds in 64 bits, so it spans the years 1678..2261; the
// zero time that marks a running session lies far outside and is handled on its own.
Expected<std::optional<SysTime>> ParseTime(const std::string& s) {
  // The zero time becomes an empty optional, not a SysTime, since it cannot be represented in
  // range.
  if (s == kZeroTime) return std::optional<SysTime>();
  int year = 0;
  // The year is checked only when the first four characters are digits, so "1600-01-01T00:00:00Z"
  // fails with a range error, while other malformed text is left to ParseRFC3339.
  bool digits = s.size() >= 4;
  for (size_t i = 0; digits && i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') digits = false;
    else year = year * 10 + (s[i] - '0');
  }
  if (digits && (year < 1678 || year > 2261)) return Fail(Errorf("time %q is out of the supported range", s));
  auto t = ParseRFC3339(s);
  if (!t) return Fail(t.error());
  return std::optional<SysTime>(*t);
}

Error FieldError(const std::string& key, const char* want) {
  return Errorf("field %q: expected %s", key, std::string(want));
}

Error GetString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  // An absent or null field leaves *out unchanged, so the struct's default stays.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return FieldError(key, "a string");
  *out = it->get<std::string>();
  return {};
}

Error GetInt(const Json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Only integer JSON numbers pass; 3.0 is rejected, not truncated.
  if (!it->is_number_integer()) return FieldError(key, "an integer");
  *out = it->get<int64_t>();
  return {};
}

Error GetTime(const Json& j, const char* key, bool required, std::optional<SysTime>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) return Errorf("field %q is missing", std::string(key));
    return {};
  }
  if (!it->is_string()) return FieldError(key, "a time");
  auto t = ParseTime(it->get<std::string>());
  if (!t) return Errorf("field %q: %w", std::string(key), t.error());
  // A required time must be a real time, so the running-session marker is refused here.
  if (required && !*t) return Errorf("field %q: the zero time is not allowed here", std::string(key));
  *out = *t;
  return {};
}

Expected<Entry> EntryFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("entry: expected an object"));
  Entry e;
  std::optional<SysTime> ts;
  // All readers in the list run before the loop, and only the first error in list order is
  // returned.
  for (Error err :
       {GetString(j, "id", &e.id), GetTime(j, "timestamp", true, &ts), GetInt(j, "elapsedSecs", &e.elapsed_secs),
        GetString(j, "speaker", &e.speaker), GetString(j, "text", &e.text), GetString(j, "aiResponse", &e.ai_response)})
    if (err) return Fail(Errorf("entry: %w", err));
  // A required GetTime either fails or fills ts, so dereferencing is reached only with a value.
  e.timestamp = *ts;
  return e;
}

// The file's bytes; invalid UTF-8 in a transcript becomes U+FFFD instead of failing the save.
Expected<std::string> Dump(const OJson& j) {
  try {
    // Two-space indent; non-ASCII is written as UTF-8 rather than escaped, and invalid bytes are
    // replaced.
    return j.dump(2, ' ', false, OJson::error_handler_t::replace);
  } catch (const std::exception& ex) {
    return Fail(NewError(ex.what()));
  }
}

Error WriteCounter(const fs::path& dir, const Counter& c) {
  OJson j = OJson::object();
  j["nextIndex"] = c.next_index;
  auto data = Dump(j);
  if (!data) return Errorf("failed to serialize counter: %w", data.error());
  // Mode 0600 limits the counter file to its owner, and the atomic write avoids leaving a partial
  // file.
  if (auto err = WriteFileAtomic(dir / kCounterFileName, *data, 0600))
    return Errorf("failed to write counter: %w", err);
  return {};
}

// Parses JSON text; the error names the position, without the library's tag.
Expected<Json> ParseJson(const std::string& data) {
  try {
    return Json::parse(data);
  } catch (const Json::exception& ex) {
    std::string what = ex.what();
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos) what.erase(0, p + 2);
    return Fail(NewError(what));
  }
}

}  // namespace

Expected<Counter> loadCounter() {
  auto dir = getSessionsDir();
  if (!dir) return Fail(dir.error());
  auto data = ReadFile(*dir / kCounterFileName);
  if (!data) {
    // Only a missing file triggers migration; any other read error fails.
    if (IsNotExist(data.error())) return migrateFromIndex(*dir);
    return Fail(Errorf("failed to read counter: %w", data.error()));
  }
  auto parsed = ParseJson(*data);
  if (!parsed) return Fail(Errorf("failed to parse counter: %w", parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(Errorf("failed to parse counter: %w", NewError("expected an object")));
  Counter c;
  if (auto err = GetInt(j, "nextIndex", &c.next_index)) return Fail(Errorf("failed to parse counter: %w", err));
  // Default names are numbered from 1.
  if (c.next_index < 1) c.next_index = 1;
  return c;
}

// ---- JSON forms ----

OJson EntryToJson(const Entry& e) {
  OJson j = OJson::object();
  j["id"] = e.id;
  j["timestamp"] = FormatTime(e.timestamp);
  j["elapsedSecs"] = e.elapsed_secs;
  j["speaker"] = e.speaker;
  j["text"] = e.text;
  // aiResponse is omitted when empty, and the reader treats it as empty when absent, so the value
  // round-trips.
  if (!e.ai_response.empty()) j["aiResponse"] = e.ai_response;
  return j;
}

OJson SessionToJson(const Session& s) {
  OJson j = OJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  if (!s.vacancy_id.empty()) j["vacancyId"] = s.vacancy_id;
  j["startTime"] = FormatTime(s.start_time);
  // A running session without end_time is written as kZeroTime, which ParseTime maps back to an
  // empty optional.
  j["endTime"] = s.end_time ? FormatTime(*s.end_time) : std::string(kZeroTime);
  j["duration"] = s.duration;
  OJson entries = OJson::array();
  for (const auto& e : s.entries) entries.push_back(EntryToJson(e));
  j["entries"] = std::move(entries);
  if (!s.ai_session_id.empty()) j["aiSessionId"] = s.ai_session_id;
  // wasPremium is always written, while vacancyId and aiSessionId appear only when set.
  j["wasPremium"] = s.was_premium;
  return j;
}

Expected<std::string> MarshalSession(const Session& s) {
  auto data = Dump(SessionToJson(s));
  if (!data) return Fail(Errorf("failed to serialize session: %w", data.error()));
  return data;
}

Expected<Session> SessionFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("expected an object"));
  Session s;
  std::optional<SysTime> start;
  for (Error err : {GetString(j, "id", &s.id), GetString(j, "name", &s.name), GetString(j, "vacancyId", &s.vacancy_id),
                    GetTime(j, "startTime", true, &start), GetTime(j, "endTime", false, &s.end_time),
                    GetInt(j, "duration", &s.duration), GetString(j, "aiSessionId", &s.ai_session_id)})
    if (err) return Fail(err);
  // An empty id is refused because the id names the session's file.
  if (s.id.empty()) return Fail(NewError("field \"id\" is missing"));
  s.start_time = *start;
  // wasPremium is read by hand because no boolean reader exists; absent or null keeps the default.
  if (auto it = j.find("wasPremium"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(FieldError("wasPremium", "a boolean"));
    s.was_premium = it->get<bool>();
  }
  if (auto it = j.find("entries"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(FieldError("entries", "an array"));
    for (const auto& ej : *it) {
      auto e = EntryFromJson(ej);
      if (!e) return Fail(e.error());
      s.entries.push_back(std::move(*e));
    }
  }
  return s;
}

Expected<Session> LoadSession(const fs::path& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(Errorf("failed to read session: %w", data.error()));
  auto j = ParseJson(*data);
  if (!j) return Fail(Errorf("failed to parse session: %w", j.error()));
  auto s = SessionFromJson(*j);
  if (!s) return Fail(Errorf("failed to parse session: %w", s.error()));
  return s;
}

SessionJS sessionToJS(const Session& s) {
  SessionJS js;
  js.id = s.id;
  js.name = s.name;
  js.start_time = UnixMilli(s.start_time);
  // A running session has no end time and is sent as 0.
  js.end_time = s.end_time ? UnixMilli(*s.end_time) : 0;
  js.duration = s.duration;
  js.entries.reserve(s.entries.size());
  for (const auto& e : s.entries)
    js.entries.push_back({e.id, UnixMilli(e.timestamp), e.elapsed_secs, e.speaker, e.text, e.ai_response});
  return js;
}

OJson ToJson(const EntryJS& e) {
  OJson j = OJson::object();
  j["id"] = e.id;
  j["timestamp"] = e.timestamp;
  j["elapsedSecs"] = e.elapsed_secs;
  j["speaker"] = e.speaker;
  j["text"] = e.text;
  if (!e.ai_response.empty()) j["aiResponse"] = e.ai_response;
  return j;
}

OJson ToJson(const SessionJS& s) {
  OJson j = OJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["startTime"] = s.start_time;
  j["endTime"] = s.end_time;
  j["duration"] = s.duration;
  OJson entries = OJson::array();
  for (const auto& e : s.entries) entries.push_back(ToJson(e));
  j["entries"] = std::move(entries);
  return j;
}

// ---- Directory and counter ----

Expected<fs::path> getSessionsDir() {
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  return *home / ".cuewise" / "sessions";
}

Expected<fs::path> ensureSessionsDir() {
  auto dir = getSessionsDir();
  if (!dir) return dir;
  // What was said in an interview is the user's alone; a directory left open by an older
  // version is closed too.
  if (auto err = MakeDirs(*dir, 0700)) return Fail(Errorf("failed to create sessions directory: %w", err));
  std::error_code ec;
  // Errors from tightening permissions are ignored, so an existing directory that cannot be
  // changed still works.
  fs::permissions(*dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir;
}

Expected<fs::path> SessionFilePath(const fs::path& dir, const std::string& id) {
  // Ids come from NewUUID; one read back from a file must still not reach outside the
  // directory, hide as a dot file or overwrite the counter and index files.
  bool bad = id.empty() || id.front() == '.' || id.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
             id == "session-counter" || id == "sessions-index" || id == "index";
  if (bad) return Fail(Errorf("invalid session id %q", id));
  return dir / (id + ".json");
}

Counter migrateFromIndex(const fs::path& dir) {
  Counter c;
  auto data = ReadFile(dir / kLegacyIndexFileName);
  if (!data) return c;
  // Parsing without exceptions means any damaged index falls back silently to a default counter.
  Json j = Json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return c;
  auto it = j.find("nextIndex");
  if (it == j.end() || !it->is_number_integer() || it->get<int64_t>() < 1) return c;
  c.next_index = it->get<int64_t>();
  // A failed save is only logged; the migrated number is still returned, and the next load
  // migrates again.
  if (auto err = saveCounter(c)) Printf("[WARN] Failed to save migrated counter: %v\n", err);
  return c;
}

Error saveCounter(const Counter& c) {
  auto dir = ensureSessionsDir();
  if (!dir) return dir.error();
  return WriteCounter(*dir, c);
}

// ---- Operations ----

Expected<Session> CreateSession(const std::string& name, Clock& clock) {
  // The lock spans counter load, counter save and session write, so concurrent creations in this
  // process never read the same number.
  std::lock_guard lock(CounterMutex());
  auto counter = loadCounter();
  if (!counter) return Fail(counter.error());
  Session s;
  s.id = NewUUID();
  // With next_index 3 and an empty name, the session gets the default name for 3 and the counter
  // is saved as 4.
  s.name = name.empty() ? Sprintf(kDefaultNameFormat, counter->next_index) : name;
  s.start_time = clock.Now();
  Counter next{counter->next_index + 1};
  // The counter is saved before the session, so if the session write fails, the number is still
  // used up.
  if (auto err = saveCounter(next)) return Fail(err);
  if (auto err = SaveSession(s)) return Fail(err);
  return s;
}

Error SaveSession(const Session& s) {
  auto dir = ensureSessionsDir();
  if (!dir) return dir.error();
  auto path = SessionFilePath(*dir, s.id);
  if (!path) return path.error();
  auto data = MarshalSession(s);
  if (!data) return data.error();
  if (auto err = WriteFileAtomic(*path, *data, 0600)) return Errorf("failed to write session: %w", err);
  return {};
}

Error EndSession(Session& s, Clock& clock) {
  SysTime now = clock.Now();
  s.end_time = now;
  // Duration is whole seconds, truncated toward zero.
  s.duration = ElapsedSeconds(s, now);
  return SaveSession(s);
}

Entry AddEntryToSession(Session& s, const std::string& speaker, const std::string& text, const std::string& ai_response,
                        Clock& clock) {
  SysTime now = clock.Now();
  // The entry is only added in memory; SaveSession must be called to persist it.
  Entry e{NewUUID(), now, ElapsedSeconds(s, now), speaker, text, ai_response};
  s.entries.push_back(e);
  return e;
}

Expected<std::string> GetNextSessionName() {
  std::lock_guard lock(CounterMutex());
  auto counter = loadCounter();
  if (!counter) return Fail(counter.error());
  return Sprintf(kDefaultNameFormat, counter->next_index);
}

int64_t ElapsedSeconds(const Session& s, SysTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - s.start_time).count();
}

bool AttachAIResponse(Session& s, std::string_view last_speaker, std::string_view last_text, size_t batch_size,
                      const std::string& response) {
  if (s.entries.empty() || batch_size == 0) return false;
  size_t n = s.entries.size();
  // The search covers the newest 2 * batch_size entries, newest first: with 10 entries and
  // batch_size 3, it checks indexes 9 down to 4, and the first match without a response wins.
  size_t window = std::min(n, 2 * batch_size);
  for (size_t i = 0; i < window; ++i) {
    Entry& e = s.entries[n - 1 - i];
    if (e.speaker != last_speaker || e.text != last_text || !e.ai_response.empty()) continue;
    e.ai_response = response;
    Printf("[DEBUG] Attached AI response to batch (last entry): [%s]\n", CutText(last_text, 30));
    return true;
  }
  return false;
}

std::string CutText(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // A 40-byte text with max_bytes 30 gives its first 30 bytes plus "...", 33 bytes in total.
  return std::string(text.substr(0, max_bytes)) + "...";
}

// ---- UUIDs ----

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // OpenSSL's generator is not expected to fail; fall back to the OS source.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

bool IsCanonicalUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 holds the version nibble and position 19 the variant nibble, which NewUUID sets;
  // only lowercase hex is accepted.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

}  // namespace cw::sessions
