#pragma once
// The interview context (profile, CV, projects, vacancy, custom prompts) fetched from the
// backend, kept in memory for the prompts and mirrored in ~/.cuewise/context.json so that an
// interview can still use the last one when the backend is unreachable.
//
// Threads: Fetch, GetCached and Clear may be called from any thread. The cached context is
// replaced under mu_ (write) and read under it (read); readers get the immutable object itself.
// Concurrent fetches are allowed: the last one to finish wins.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/context.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "prompts/prompt_builder.h"

namespace cw::api {
class Client;
}

namespace cw::context {

struct UserContext {
  std::optional<api::ContextProfile> Profile;
  std::optional<api::ContextCV> CV;
  std::vector<api::ContextProject> Projects;
  std::optional<api::ContextVacancy> Vacancy;
  std::vector<api::ContextPrompt> Prompts;
  SysTime FetchedAt;
};
using UserContextPtr = std::shared_ptr<const UserContext>;

// Fetches the context for a vacancy id (the whole context when empty).
using FetchFunc = std::function<Expected<api::ContextResponse>(const std::string& vacancyID)>;

// ~/.cuewise/context.json ("failed to get home directory: %w").
Expected<std::filesystem::path> CachePath();
// Writes the cache file whole (directory 0755, file 0644).
Error SaveCache(const UserContext& ctx);
// Reads it ("failed to read context cache: %w", "failed to parse context cache: %w").
Expected<UserContext> LoadCache();
// The file's text: documented keys in order, absent parts omitted.
std::string EncodeCache(const UserContext& ctx);

class Manager {
 public:
  explicit Manager(FetchFunc fetch, Clock& clock = SystemClock());
  // Fetches through the backend client (not owned; must outlive the manager).
  static std::unique_ptr<Manager> OnClient(api::Client& client, Clock& clock = SystemClock());

  // From the backend, or from the cache file when the backend fails.
  Error Fetch(const std::string& vacancyID);
  UserContextPtr GetCached() const;
  // Drops the in-memory context; the cache file stays.
  void Clear();

 private:
  void Replace(UserContextPtr c);

  FetchFunc fetch_;
  Clock& clock_;
  mutable std::shared_mutex mu_;  // guards cached_
  UserContextPtr cached_;
};

struct PromptToggle {
  std::string id, name;
  bool enabled = true;
};

// What the page shows of the cached context.
struct ContextDisplayInfo {
  std::string cvName;
  std::vector<std::string> projectNames;
  std::vector<PromptToggle> prompts;
  bool hasCV = false;
  bool hasData = false;
};

// ctx may be null (nothing cached). disabled: the ids the user switched off.
ContextDisplayInfo BuildDisplayInfo(const UserContext* ctx, const std::map<std::string, bool>& disabled);
// The ids of the context's custom prompts (a disabled id outside this set is stale).
std::set<std::string> PromptIDs(const UserContext* ctx);
Json ToJson(const ContextDisplayInfo& info);

// The cached vacancy as the page's one-element list, or an empty list.
Json VacanciesOf(const UserContext* ctx);

// The form the prompt builder reads.
prompts::UserContext ToPromptContext(const UserContext& ctx);

}  // namespace cw::context
