// Interview context: the manager in start-up (with its warm-up), the page's operations and the
// context the prompts read.
#include "api/client.h"
#include "api/vacancies.h"
#include "app/app.h"
#include "app/auth_wiring.h"
#include "app/services_wiring.h"
#include "base/json.h"
#include "base/printer.h"
#include "shell/bind.h"

namespace cw {

// Creates the context manager on the API client and clock. When already signed in, it starts a
// background fetch at once so the cache is filled before the page asks. It also registers a logout
// handler that clears the cached context; the handler holds a reference to the services object,
// not a copy.
void App::initContext(bool signedIn) {
  auto& s = *services_;
  s.context = context::Manager::OnClient(*apiClient(), *clock_);
  if (signedIn) fetchContextInBackground("[WARN] Failed to warm context cache on startup: %v\n");
  authParts()->onLogout.push_back([&s] { s.context->Clear(); });
}

// Does nothing when no manager exists. The active vacancy is read here, on the calling thread, and
// copied into the task, so a later vacancy change does not alter this fetch. Only the pointer
// warnFormat is captured, so its text must outlive the task. On failure the error is printed with
// that format and no "context:updated" event is sent.
void App::fetchContextInBackground(const char* warnFormat) {
  if (!services_->context) return;
  std::string vacancy = cfg() ? cfg()->GetActiveVacancyID() : "";
  safeGo("context-fetch", [this, warnFormat, vacancy](const ContextPtr&) {
    if (auto e = services_->context->Fetch(vacancy)) {
      Printf(warnFormat, e);
      return;
    }
    emit("context:updated", nullptr);
  });
}

// Returns nothing when the services or the manager are missing or nothing is cached yet. It never
// fetches, so prompts see only what an earlier fetch stored.
std::optional<prompts::UserContext> App::userContextForPrompts() {
  if (!services_ || !services_->context) return std::nullopt;
  auto c = services_->context->GetCached();
  if (!c) return std::nullopt;
  return context::ToPromptContext(*c);
}

// Synchronous form of the background fetch: errors go back to the caller instead of being printed.
// The update event goes out only after a successful fetch.
Error App::FetchContext() {
  if (!services_->context) return NewError("context manager not initialized");
  std::string vacancy = cfg() ? cfg()->GetActiveVacancyID() : "";
  if (auto e = services_->context->Fetch(vacancy)) return e;
  emit("context:updated", nullptr);
  return Error();
}

// Reads vacancies from the cached context only, without fetching; a null cache pointer is passed
// to VacanciesOf as it is.
Json App::GetVacancies() {
  if (!services_->context) return Json::array();
  return context::VacanciesOf(services_->context->GetCached().get());
}

// Asks the API directly instead of the cache and encodes each item into a JSON array; an empty
// result gives an empty array.
Expected<Json> App::GetVacancyList() {
  auto c = apiClient();
  if (!c) return Fail(NewError("API client not initialized"));
  auto list = api::GetVacancies(*c);
  if (!list) return Fail(list.error());
  Json out = Json::array();
  for (const auto& v : *list) out.push_back(Json(api::EncodeVacancyListItem(v)));
  return out;
}

std::string App::GetActiveVacancyID() {
  auto c = cfg();
  return c ? c->GetActiveVacancyID() : "";
}

// The ID is set before saving, so if the save fails the config in memory already holds the new ID
// but no re-fetch starts. The re-fetch uses the id argument, not the value read back from the
// config.
Error App::SetActiveVacancy(const std::string& id) {
  auto c = cfg();
  if (!c) return NewError("config not initialized");
  c->SetActiveVacancyID(id);
  if (auto e = saveConfig()) return Errorf("failed to save config: %w", e);
  Printf("[DEBUG] Active vacancy set to: %q\n", id);
  if (services_->context) {
    safeGo("context-fetch", [this, id](const ContextPtr&) {
      if (auto e = services_->context->Fetch(id)) {
        Printf("[WARN] Failed to re-fetch context after vacancy change: %v\n", e);
        return;
      }
      emit("context:updated", nullptr);
    });
  }
  return Error();
}

// Builds display info from the cached context, which may be null, and the disabled-prompt map from
// the config's toggles, which is empty when there are no toggles or no config.
Json App::GetContextItems() {
  auto c = cfg();
  context::UserContextPtr ctx = services_->context ? services_->context->GetCached() : nullptr;
  std::map<std::string, bool> disabled;
  if (c) {
    if (auto t = c->Data().contextToggles) disabled = t->disabledPrompts;
  }
  auto info = context::BuildDisplayInfo(ctx.get(), disabled);
  // Toggles of prompts that no longer exist go with the next save of the configuration.
  if (c && ctx) c->CleanupStalePromptToggles(context::PromptIDs(ctx.get()));
  return context::ToJson(info);
}

// Stores the inverse of enabled as the disabled flag and returns the result of saving.
Error App::SetContextItemEnabled(const std::string& id, bool enabled) {
  auto c = cfg();
  if (!c) return NewError("config not initialized");
  c->SetContextItemDisabled(id, !enabled);
  return saveConfig();
}

void App::bindContext(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "FetchContext", [this] { return FetchContext(); });
  Bind(ops, "GetVacancies", [this] { return GetVacancies(); });
  Bind(ops, "GetVacancyList", [this] { return GetVacancyList(); });
  Bind(ops, "GetActiveVacancyID", [this] { return GetActiveVacancyID(); });
  Bind(ops, "SetActiveVacancy", [this](std::string id) { return SetActiveVacancy(id); });
  Bind(ops, "GetContextItems", [this] { return GetContextItems(); });
  Bind(ops, "SetContextItemEnabled", [this](std::string id, bool on) { return SetContextItemEnabled(id, on); });
}

}  // namespace cw
