/*
 * Converts model and provider records to JSON and reads model records back. Provider output writes
 * every field. When reading, fields of the wrong type are skipped, and a non-array list yields an
 * empty vector.
 */
#include "providers/provider.h"

#include "base/json.h"

namespace cw::providers {

OJson ToJson(const ModelInfo& m) {
  OJson j;
  j["id"] = m.ID;
  // Writing "default" only when true keeps ordinary models as just an id; ModelInfoFromJson reads
  // a missing key as false, so a round trip gives back an equal ModelInfo.
  if (m.Default) j["default"] = true;
  return j;
}

OJson ToJson(const std::vector<ModelInfo>& v) {
  OJson a = OJson::array();
  for (const auto& m : v) a.push_back(ToJson(m));
  return a;
}

ModelInfo ModelInfoFromJson(const Json& j) {
  ModelInfo m;
  if (!j.is_object()) return m;
  if (auto it = j.find("id"); it != j.end() && it->is_string()) m.ID = it->get<std::string>();
  if (auto it = j.find("default"); it != j.end() && it->is_boolean()) m.Default = it->get<bool>();
  return m;
}

std::vector<ModelInfo> ModelListFromJson(const Json& j) {
  std::vector<ModelInfo> v;
  if (j.is_array())
    for (const auto& e : j) v.push_back(ModelInfoFromJson(e));
  return v;
}

OJson ToJson(const ProviderInfo& p) {
  OJson j;
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["type"] = p.Type;
  j["status"] = p.Status;
  j["selected"] = p.Selected;
  j["models"] = ToJson(p.Models);
  j["defaultModels"] = ToJson(p.DefaultModels);
  j["hasCustom"] = p.HasCustom;
  j["model"] = p.Model;
  j["needsConfig"] = p.NeedsConfig;
  j["configHint"] = p.ConfigHint;
  return j;
}

OJson ToJson(const std::vector<ProviderInfo>& v) {
  OJson a = OJson::array();
  for (const auto& p : v) a.push_back(ToJson(p));
  return a;
}

}  // namespace cw::providers
