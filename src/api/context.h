#pragma once
// Interview context records as the backend sends them, and the call that fetches them. The records are also the shapes
// of the local context cache.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace cw::api {

class Client;

struct ContextVacancy {
  std::string id, title, company, description, requirements, notes;
};
struct ContextCV {
  std::string id, name, content;
};
struct ContextPrompt {
  std::string id, name, content;
};
struct ContextProject {
  std::string id, name, company, role, description;
  std::vector<std::string> techStack;
};
struct ContextProfile {
  std::string fullName, headline;
  std::vector<std::string> skills;
  std::string currentRole, currentCompany;
  std::optional<int64_t> yearsExperience;
};
struct ContextResponse {
  std::optional<ContextVacancy> vacancy;
  std::optional<ContextCV> cv;
  std::vector<ContextPrompt> prompts;
  std::vector<ContextProject> projects;
  std::optional<ContextProfile> profile;
};

// Decoding is lenient about absent keys and nulls (they read as empty values) and strict
// about a value of the wrong type ("invalid context data: ...").
Expected<ContextResponse> DecodeContextResponse(const Json& data);
Expected<ContextVacancy> DecodeContextVacancy(const Json& j);
Expected<ContextCV> DecodeContextCV(const Json& j);
Expected<ContextProfile> DecodeContextProfile(const Json& j);
Expected<ContextProject> DecodeContextProject(const Json& j);
Expected<ContextPrompt> DecodeContextPrompt(const Json& j);

// Encoding in the documented key order; keys that may be absent are omitted when empty.
OJson EncodeContextVacancy(const ContextVacancy& v);
OJson EncodeContextCV(const ContextCV& c);
OJson EncodeContextPrompt(const ContextPrompt& p);
OJson EncodeContextProject(const ContextProject& p);
OJson EncodeContextProfile(const ContextProfile& p);

// GET /context (or /context/<vacancy id>).
Expected<ContextResponse> GetContext(Client& c, const std::string& vacancyID);

}  // namespace cw::api
