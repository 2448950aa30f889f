/*
 * Decodes and encodes the interview context records and fetches them through Client::Do. Each
 * decoder opens a FieldReader named after its record and reads every field before Done checks for
 * an error. Nested and List run the sub-decoders and move any failure into the parent reader, so
 * one bad value at any depth fails the whole ContextResponse. The encoders write keys in a fixed
 * order: required strings are always present, optional strings only when non-empty, and lists
 * always appear.
 */
#include "api/context.h"

#include "api/wire_fields.h"
#include "base/json.h"

namespace cw::api {

namespace {

// The value is built even after a read fails, and is discarded here when r holds an error.
template <class T>
Expected<T> Done(const FieldReader& r, T v) {
  if (r.err()) return Fail(r.err());
  return v;
}

// Decodes an optional nested record; a decoding error is kept in r.
template <class T, class F>
std::optional<T> Nested(FieldReader& r, const char* key, F decode) {
  auto o = r.Obj(key);
  // When Obj yields nothing the record stays nullopt; whether that was an error is left to r.
  if (!o) return std::nullopt;
  auto v = decode(*o);
  if (!v) {
    // The sub-decoder's error is moved into the parent reader so that the parent's Done reports
    // it.
    r.Fail(v.error());
    return std::nullopt;
  }
  return *v;
}

template <class T, class F>
std::vector<T> List(FieldReader& r, const char* key, F decode) {
  std::vector<T> out;
  auto a = r.Arr(key);
  if (!a) return out;
  for (const auto& e : *a) {
    auto v = decode(e);
    if (!v) {
      r.Fail(v.error());
      // One bad element empties the whole list: with three prompts and a bad second one, the
      // result is {} and the error is kept in r.
      return {};
    }
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

Expected<ContextVacancy> DecodeContextVacancy(const Json& j) {
  FieldReader r(j, "vacancy");
  // Braced initialisation runs left to right, and the reads must follow ContextVacancy's member
  // order: id, title, company, description, requirements, notes.
  ContextVacancy v{r.Str("id"),          r.Str("title"),        r.Str("company"),
                   r.Str("description"), r.Str("requirements"), r.Str("notes")};
  return Done(r, std::move(v));
}

Expected<ContextCV> DecodeContextCV(const Json& j) {
  FieldReader r(j, "cv");
  ContextCV c{r.Str("id"), r.Str("name"), r.Str("content")};
  return Done(r, std::move(c));
}

Expected<ContextPrompt> DecodeContextPrompt(const Json& j) {
  FieldReader r(j, "prompt");
  ContextPrompt p{r.Str("id"), r.Str("name"), r.Str("content")};
  return Done(r, std::move(p));
}

Expected<ContextProject> DecodeContextProject(const Json& j) {
  FieldReader r(j, "project");
  ContextProject p;
  p.id = r.Str("id");
  p.name = r.Str("name");
  p.company = r.Str("company");
  p.role = r.Str("role");
  p.description = r.Str("description");
  p.techStack = r.Strs("techStack");
  return Done(r, std::move(p));
}

Expected<ContextProfile> DecodeContextProfile(const Json& j) {
  FieldReader r(j, "profile");
  ContextProfile p;
  p.fullName = r.Str("fullName");
  p.headline = r.Str("headline");
  p.skills = r.Strs("skills");
  p.currentRole = r.Str("currentRole");
  p.currentCompany = r.Str("currentCompany");
  // OptInt keeps an absent value apart from 0.
  p.yearsExperience = r.OptInt("yearsExperience");
  return Done(r, std::move(p));
}

Expected<ContextResponse> DecodeContextResponse(const Json& data) {
  FieldReader r(data, "context");
  ContextResponse c;
  c.vacancy = Nested<ContextVacancy>(r, "vacancy", DecodeContextVacancy);
  c.cv = Nested<ContextCV>(r, "cv", DecodeContextCV);
  c.prompts = List<ContextPrompt>(r, "prompts", DecodeContextPrompt);
  c.projects = List<ContextProject>(r, "projects", DecodeContextProject);
  c.profile = Nested<ContextProfile>(r, "profile", DecodeContextProfile);
  return Done(r, std::move(c));
}

OJson EncodeContextVacancy(const ContextVacancy& v) {
  OJson j = OJson::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["company"] = v.company;
  j["description"] = v.description;
  // Requirements and notes are left out when empty. Since the decoders read an absent key as "",
  // the record decodes back the same.
  PutIfNotEmpty(j, "requirements", v.requirements);
  PutIfNotEmpty(j, "notes", v.notes);
  return j;
}

OJson EncodeContextCV(const ContextCV& c) { return OJson{{"id", c.id}, {"name", c.name}, {"content", c.content}}; }

OJson EncodeContextPrompt(const ContextPrompt& p) {
  return OJson{{"id", p.id}, {"name", p.name}, {"content", p.content}};
}

OJson EncodeContextProject(const ContextProject& p) {
  OJson j = OJson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  PutIfNotEmpty(j, "company", p.company);
  PutIfNotEmpty(j, "role", p.role);
  PutIfNotEmpty(j, "description", p.description);
  // techStack is always written, as [] when empty.
  j["techStack"] = p.techStack;
  return j;
}

OJson EncodeContextProfile(const ContextProfile& p) {
  OJson j = OJson::object();
  PutIfNotEmpty(j, "fullName", p.fullName);
  PutIfNotEmpty(j, "headline", p.headline);
  // skills is always written as an array.
  j["skills"] = p.skills;
  PutIfNotEmpty(j, "currentRole", p.currentRole);
  PutIfNotEmpty(j, "currentCompany", p.currentCompany);
  // An unset yearsExperience is omitted, but 0 is written.
  if (p.yearsExperience) j["yearsExperience"] = *p.yearsExperience;
  return j;
}

}  // namespace cw::api

#include "api/client.h"

namespace cw::api {

Expected<ContextResponse> GetContext(Client& c, const std::string& vacancyID) {
  Call call;
  call.method = "GET";
  // An empty vacancyID fetches "/context"; any other id goes through PathSegment before it is
  // appended.
  call.path = vacancyID.empty() ? "/context" : "/context/" + PathSegment(vacancyID);
  // A 2xx body with success false and no error becomes INTERNAL_ERROR "Failed to fetch context".
  call.fallback = "Failed to fetch context";
  auto data = c.Do(call);
  if (!data) return Fail(data.error());
  return DecodeContextResponse(*data);
}

}  // namespace cw::api
