#pragma once
// The user's vacancies as the backend lists them.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace cw::api {

class Client;

struct VacancyListItem {
  std::string id, title, company, status, interviewDate;
};

Expected<std::vector<VacancyListItem>> DecodeVacancyList(const Json& data);
// The page's form: "interviewDate" omitted when empty.
OJson EncodeVacancyListItem(const VacancyListItem& v);

// GET /vacancies.
Expected<std::vector<VacancyListItem>> GetVacancies(Client& c);

}  // namespace cw::api
