/*
 * Turns a finished session's transcript into the JSON body of POST /sessions and sends it. The
 * result is only an Error, because the response data is not used. EncodeSessionUpload keeps the
 * entries in vector order and leaves out optional keys whose strings are empty.
 */
#include "api/sessions.h"

#include "api/wire_fields.h"
#include "base/json.h"

namespace cw::api {

OJson EncodeSessionUpload(const SessionUploadPayload& p) {
  OJson j = OJson::object();
  j["localId"] = p.localId;
  PutIfNotEmpty(j, "vacancyId", p.vacancyId);
  j["name"] = p.name;
  j["startTime"] = p.startTime;
  PutIfNotEmpty(j, "endTime", p.endTime);
  j["duration"] = p.duration;
  OJson entries = OJson::array();
  // Each entry becomes one object. An empty entries vector still writes "entries": [].
  for (const auto& e : p.entries) {
    OJson o = OJson::object();
    o["timestamp"] = e.timestamp;
    o["elapsedSecs"] = e.elapsedSecs;
    o["speaker"] = e.speaker;
    o["text"] = e.text;
    PutIfNotEmpty(o, "aiResponse", e.aiResponse);
    entries.push_back(std::move(o));
  }
  j["entries"] = std::move(entries);
  return j;
}

}  // namespace cw::api

#include "api/client.h"

namespace cw::api {

Error UploadSession(Client& c, const SessionUploadPayload& p) {
  Call call;
  call.method = "POST";
  call.path = "/sessions";
  call.body = EncodeSessionUpload(p).dump();
  call.fallback = "Failed to upload session";
  auto d = c.Do(call);
  // A failed call returns its error. On success the returned data is discarded and an empty Error
  // is returned.
  if (!d) return d.error();
  return Error();
}

}  // namespace cw::api
