/*
 * Decodes the backend's vacancy list, encodes one item for the page, and fetches the list with GET
 * /vacancies. The fetch hands the call's data to DecodeVacancyList, which reads each element with
 * its own FieldReader.
 */
#include "api/vacancies.h"

#include "api/wire_fields.h"
#include "base/gofmt.h"
#include "base/json.h"

namespace cw::api {

Expected<std::vector<VacancyListItem>> DecodeVacancyList(const Json& data) {
  std::vector<VacancyListItem> out;
  // A null body means no vacancies and gives an empty list, not an error.
  if (data.is_null()) return out;
  if (!data.is_array()) return Fail(NewError("invalid vacancy list data: not a list"));
  for (const auto& e : data) {
    FieldReader r(e, "vacancy");
    VacancyListItem v{r.Str("id"), r.Str("title"), r.Str("company"), r.Str("status"), r.Str("interviewDate")};
    // The first malformed element fails the whole list, and the items decoded before it are
    // dropped.
    if (r.err()) return Fail(r.err());
    out.push_back(std::move(v));
  }
  return out;
}

OJson EncodeVacancyListItem(const VacancyListItem& v) {
  OJson j = OJson::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["company"] = v.company;
  j["status"] = v.status;
  PutIfNotEmpty(j, "interviewDate", v.interviewDate);
  return j;
}

}  // namespace cw::api

#include "api/client.h"

namespace cw::api {

Expected<std::vector<VacancyListItem>> GetVacancies(Client& c) {
  Call call;
  call.method = "GET";
  call.path = "/vacancies";
  call.fallback = "Failed to fetch vacancies";
  auto data = c.Do(call);
  if (!data) return Fail(data.error());
  return DecodeVacancyList(*data);
}

}  // namespace cw::api
