/*
 * Decodes and encodes the backend's managed-session records and issues the five POST calls that
 * start a session, refresh its credentials, request a transcription token and finish it. Each call
 * goes through the local Post helper to Client::Do. On success the returned JSON goes to a decoder
 * built on FieldReader, so a mistyped field becomes the call's error instead of a half-filled
 * record. Calls that take a session id pass it through PathSegment before it joins the route.
 */
#include "api/premium_sessions.h"

#include "api/wire_fields.h"
#include "base/json.h"

namespace cw::api {

Expected<PremiumSessionStartResponse> DecodePremiumStart(const Json& data) {
  FieldReader r(data, "premium session");
  // Absent or null keys read as empty strings, so a missing tokenExpiresAt is not an error. Only a
  // value of another type is.
  PremiumSessionStartResponse s{r.Str("sessionId"), r.Str("openrouterKey"), r.Str("elevenlabsSpeakerToken"),
                                r.Str("elevenlabsMicToken"), r.Str("tokenExpiresAt")};
  // The first mistyped field fails the whole decode, and the partly built record is thrown away.
  if (r.err()) return Fail(r.err());
  return s;
}

Expected<PremiumSessionRefreshResponse> DecodePremiumRefresh(const Json& data) {
  FieldReader r(data, "premium tokens");
  PremiumSessionRefreshResponse s{r.Str("openrouterKey"), r.Str("elevenlabsSpeakerToken"), r.Str("elevenlabsMicToken"),
                                  r.Str("tokenExpiresAt")};
  if (r.err()) return Fail(r.err());
  return s;
}

Expected<PremiumSessionFinishResponse> DecodePremiumFinish(const Json& data) {
  FieldReader r(data, "premium finish");
  // Through FieldReader::Int, a float such as 12.0 is accepted as 12, and an absent count reads as
  // 0.
  PremiumSessionFinishResponse s{r.Int("billedMinutes")};
  if (r.err()) return Fail(r.err());
  return s;
}

Json EncodePremiumStart(const PremiumSessionStartResponse& r) {
  return Json{{"sessionId", r.sessionId},
              {"openrouterKey", r.openrouterKey},
              {"elevenlabsSpeakerToken", r.elevenlabsSpeakerToken},
              {"elevenlabsMicToken", r.elevenlabsMicToken},
              {"tokenExpiresAt", r.tokenExpiresAt}};
}

Json EncodePremiumFinish(const PremiumSessionFinishResponse& r) { return Json{{"billedMinutes", r.billedMinutes}}; }

}  // namespace cw::api

#include "api/client.h"

namespace cw::api {

namespace {

// Builds a POST with no body. fallback and wrap go to Client::Do unchanged, and only finish-active
// sets ignoreSuccess.
Expected<Json> Post(Client& c, std::string path, const char* fallback, const char* wrap, bool ignoreSuccess = false) {
  Call call;
  call.method = "POST";
  call.path = std::move(path);
  call.fallback = fallback;
  call.wrap = wrap;
  call.ignoreSuccess = ignoreSuccess;
  return c.Do(call);
}

std::string SessionPath(const std::string& id, const char* action) {
  // Example: id "a/b" with action "finish" gives "/sessions/premium/a%2Fb/finish", so the id stays
  // inside one segment.
  return "/sessions/premium/" + PathSegment(id) + "/" + action;
}

}  // namespace

Expected<PremiumSessionStartResponse> StartPremiumSession(Client& c) {
  auto d = Post(c, "/sessions/premium/start", "Failed to start premium session", "start premium session");
  if (!d) return Fail(d.error());
  return DecodePremiumStart(*d);
}

Expected<PremiumSessionRefreshResponse> RefreshPremiumTokens(Client& c, const std::string& sessionID) {
  auto d =
      Post(c, SessionPath(sessionID, "refresh-tokens"), "Failed to refresh premium tokens", "refresh premium tokens");
  if (!d) return Fail(d.error());
  return DecodePremiumRefresh(*d);
}

Expected<std::string> RequestSTTToken(Client& c, const std::string& sessionID) {
  auto d = Post(c, SessionPath(sessionID, "stt-token"), "Failed to request STT token", "request STT token");
  if (!d) return Fail(d.error());
  FieldReader r(*d, "STT token");
  auto token = r.Str("token");
  if (r.err()) return Fail(r.err());
  return token;
}

Expected<PremiumSessionFinishResponse> FinishPremiumSession(Client& c, const std::string& sessionID) {
  auto d = Post(c, SessionPath(sessionID, "finish"), "Failed to finish premium session", "finish premium session");
  if (!d) return Fail(d.error());
  return DecodePremiumFinish(*d);
}

Expected<PremiumSessionFinishResponse> FinishActivePremiumSession(Client& c) {
  // Unlike the other calls, this one passes an empty fallback, sets ignoreSuccess, and puts no
  // session id in the path.
  auto d = Post(c, "/sessions/premium/finish-active", "", "finish active premium session", true);
  if (!d) return Fail(d.error());
  return DecodePremiumFinish(*d);
}

}  // namespace cw::api
