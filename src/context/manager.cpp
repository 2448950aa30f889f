/*
 * Keeps the interview context for the prompts. Fetch calls the fetch function, turns a successful
 * response into a new immutable UserContext stamped with the clock's time, swaps it in under mu_
 * and then writes it to the cache file. When the call fails, Fetch loads the cache file instead.
 * GetCached hands out the shared pointer itself, so a reader keeps a consistent snapshot across a
 * later Replace. The free functions turn a cached context, possibly null, into the page's display
 * data and JSON or into the prompt builder's form.
 */
#include "context/manager.h"

#include <mutex>

#include "api/client.h"
#include "base/fileutil.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/printer.h"
#include "base/timefmt.h"

namespace cw::context {

// Fails only when the home directory cannot be found; the path is returned whether or not the file
// exists.
Expected<std::filesystem::path> CachePath() {
  auto home = HomeDir();
  if (!home) return Fail(WrapError("failed to get home directory", home.error()));
  return *home / ".cuewise" / "context.json";
}

// Each absent part and each empty list is left out, but fetchedAt is always written, as RFC 3339
// with nanoseconds, and the text is indented by two spaces.
std::string EncodeCache(const UserContext& c) {
  OJson j = OJson::object();
  if (c.Profile) j["profile"] = api::EncodeContextProfile(*c.Profile);
  if (c.CV) j["cv"] = api::EncodeContextCV(*c.CV);
  if (!c.Projects.empty()) {
    OJson a = OJson::array();
    for (const auto& p : c.Projects) a.push_back(api::EncodeContextProject(p));
    j["projects"] = std::move(a);
  }
  if (c.Vacancy) j["vacancy"] = api::EncodeContextVacancy(*c.Vacancy);
  if (!c.Prompts.empty()) {
    OJson a = OJson::array();
    for (const auto& p : c.Prompts) a.push_back(api::EncodeContextPrompt(p));
    j["prompts"] = std::move(a);
  }
  j["fetchedAt"] = FormatRFC3339Nano(c.FetchedAt);
  return j.dump(2);
}

// Encoding runs before anything on disk is touched, so a failed encode leaves the directory and
// any older file as they were.
Error SaveCache(const UserContext& c) {
  auto path = CachePath();
  if (!path) return path.error();
  std::string text;
  try {
    text = EncodeCache(c);
  } catch (const std::exception& e) {  // invalid UTF-8 from the backend
    return Errorf("failed to marshal context cache: %w", NewError(e.what()));
  }
  if (auto e = MakeDirs(path->parent_path(), 0755)) return Errorf("failed to write context cache: %w", e);
  // The candidate's CV and notes: readable by the owner only.
  if (auto e = WriteFileAtomic(*path, text, 0600)) return Errorf("failed to write context cache: %w", e);
  return Error();
}

// A missing or null fetchedAt leaves FetchedAt at its default. Any other non-string value, a
// string that is not RFC 3339, or any error from the backend decoder fails the whole load.
Expected<UserContext> LoadCache() {
  auto path = CachePath();
  if (!path) return Fail(path.error());
  auto text = ReadFile(*path);
  if (!text) return Fail(Errorf("failed to read context cache: %w", text.error()));
  auto parsed = ParseJson(*text);
  if (!parsed) return Fail(Errorf("failed to parse context cache: %w", parsed.error()));
  // The file has the backend's shapes plus "fetchedAt".
  auto resp = api::DecodeContextResponse(*parsed);
  if (!resp) return Fail(Errorf("failed to parse context cache: %w", resp.error()));
  UserContext c;
  c.Profile = std::move(resp->profile);
  c.CV = std::move(resp->cv);
  c.Projects = std::move(resp->projects);
  c.Vacancy = std::move(resp->vacancy);
  c.Prompts = std::move(resp->prompts);
  if (auto it = parsed->find("fetchedAt"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string())
      return Fail(Errorf("failed to parse context cache: %w", NewError("\"fetchedAt\" is not a time")));
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) return Fail(Errorf("failed to parse context cache: %w", t.error()));
    c.FetchedAt = *t;
  }
  return c;
}

Manager::Manager(FetchFunc fetch, Clock& clock) : fetch_(std::move(fetch)), clock_(clock) {}

std::unique_ptr<Manager> Manager::OnClient(api::Client& client, Clock& clock) {
  // The client is captured by reference, so it must outlive every call of the fetch function.
  return std::make_unique<Manager>([&client](const std::string& id) { return api::GetContext(client, id); }, clock);
}

void Manager::Replace(UserContextPtr c) {
  // The previous context is freed only once the last pointer a reader got from GetCached is gone.
  std::unique_lock lk(mu_);
  cached_ = std::move(c);
}

Error Manager::Fetch(const std::string& vacancyID) {
  Printf("[DEBUG] Fetching context (vacancyID=%q)\n", vacancyID);
  auto resp = fetch_(vacancyID);
  // An error is returned only when both the backend and the cache file fail, and it then carries
  // both causes.
  if (!resp) {
    Printf("[WARN] Failed to fetch context from API: %v, trying disk cache\n", resp.error());
    auto disk = LoadCache();
    if (!disk) return Errorf("API fetch failed: %w; disk cache also unavailable: %v", resp.error(), disk.error());
    // The loaded context keeps the FetchedAt saved in the file, so it tells when that copy was
    // fetched, not when it was loaded.
    Replace(std::make_shared<const UserContext>(std::move(*disk)));
    Println("[DEBUG] Context loaded from disk cache");
    return Error();
  }
  auto c = std::make_shared<UserContext>();
  c->Profile = std::move(resp->profile);
  c->CV = std::move(resp->cv);
  c->Projects = std::move(resp->projects);
  c->Vacancy = std::move(resp->vacancy);
  c->Prompts = std::move(resp->prompts);
  c->FetchedAt = clock_.Now();
  // The new context is installed before saving, so a failed save is only logged and the fetch
  // still succeeds.
  Replace(c);
  if (auto e = SaveCache(*c)) Printf("[WARN] Failed to save context to disk cache: %v\n", e);
  Println("[DEBUG] Context fetched and cached successfully");
  return Error();
}

UserContextPtr Manager::GetCached() const {
  std::shared_lock lk(mu_);
  return cached_;
}

void Manager::Clear() {
  Replace(nullptr);
  Println("[DEBUG] Context cache cleared");
}

ContextDisplayInfo BuildDisplayInfo(const UserContext* ctx, const std::map<std::string, bool>& disabled) {
  ContextDisplayInfo info;
  if (!ctx) return info;
  if (ctx->CV) {
    info.cvName = ctx->CV->name;
    info.hasCV = true;
  }
  for (const auto& p : ctx->Projects) info.projectNames.push_back(p.name);
  for (const auto& p : ctx->Prompts) {
    auto it = disabled.find(p.id);
    // A prompt is enabled unless disabled maps its id to true; an id mapped to false counts as
    // enabled.
    info.prompts.push_back({p.id, p.name, !(it != disabled.end() && it->second)});
  }
  // hasData is set for any non-null context, even one with no parts.
  info.hasData = true;
  return info;
}

std::set<std::string> PromptIDs(const UserContext* ctx) {
  std::set<std::string> ids;
  if (ctx)
    for (const auto& p : ctx->Prompts) ids.insert(p.id);
  return ids;
}

Json ToJson(const ContextDisplayInfo& info) {
  Json prompts = Json::array();
  for (const auto& p : info.prompts) prompts.push_back(Json{{"id", p.id}, {"name", p.name}, {"enabled", p.enabled}});
  return Json{{"cvName", info.cvName},
              {"projectNames", info.projectNames},
              {"prompts", std::move(prompts)},
              {"hasCV", info.hasCV},
              {"hasData", info.hasData}};
}

Json VacanciesOf(const UserContext* ctx) {
  Json out = Json::array();
  if (ctx && ctx->Vacancy) out.push_back(Json(api::EncodeContextVacancy(*ctx->Vacancy)));
  return out;
}

prompts::UserContext ToPromptContext(const UserContext& c) {
  prompts::UserContext p;
  if (c.Profile) {
    const auto& s = *c.Profile;
    // A missing yearsExperience becomes 0.
    p.profile = prompts::Profile{s.fullName,    s.headline,       s.skills,
                                 s.currentRole, s.currentCompany, static_cast<int>(s.yearsExperience.value_or(0))};
  }
  if (c.CV) p.cv = prompts::CV{c.CV->name, c.CV->content};
  for (const auto& s : c.Projects) p.Projects.push_back({s.name, s.company, s.role, s.description, s.techStack});
  if (c.Vacancy) {
    const auto& v = *c.Vacancy;
    p.vacancy = prompts::Vacancy{v.title, v.company, v.description, v.requirements, v.notes};
  }
  for (const auto& s : c.Prompts) p.Prompts.push_back({s.id, s.name, s.content});
  return p;
}

}  // namespace cw::context
