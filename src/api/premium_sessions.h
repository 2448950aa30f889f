#pragma once
// Managed sessions on the backend: start, credential refresh, transcription tokens, finish.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json_fwd.h"

namespace cw::api {

class Client;

struct PremiumSessionStartResponse {
  std::string sessionId;
  std::string openrouterKey;
  std::string elevenlabsSpeakerToken;
  std::string elevenlabsMicToken;
  std::string tokenExpiresAt;  // RFC 3339; may be empty
};
struct PremiumSessionRefreshResponse {
  std::string openrouterKey;
  std::string elevenlabsSpeakerToken;
  std::string elevenlabsMicToken;
  std::string tokenExpiresAt;
};
struct PremiumSessionFinishResponse {
  int64_t billedMinutes = 0;
};

Expected<PremiumSessionStartResponse> DecodePremiumStart(const Json& data);
Expected<PremiumSessionRefreshResponse> DecodePremiumRefresh(const Json& data);
Expected<PremiumSessionFinishResponse> DecodePremiumFinish(const Json& data);
// The page's forms. The start response carries the session's credentials: it goes to the page
// only because the page's contract asks for it, never to a log.
Json EncodePremiumStart(const PremiumSessionStartResponse& r);
Json EncodePremiumFinish(const PremiumSessionFinishResponse& r);

// POST /sessions/premium/start
Expected<PremiumSessionStartResponse> StartPremiumSession(Client& c);
// POST /sessions/premium/<id>/refresh-tokens
Expected<PremiumSessionRefreshResponse> RefreshPremiumTokens(Client& c, const std::string& sessionID);
// POST /sessions/premium/<id>/stt-token: the "token" string.
Expected<std::string> RequestSTTToken(Client& c, const std::string& sessionID);
// POST /sessions/premium/<id>/finish
Expected<PremiumSessionFinishResponse> FinishPremiumSession(Client& c, const std::string& sessionID);
// POST /sessions/premium/finish-active ("success" is not examined).
Expected<PremiumSessionFinishResponse> FinishActivePremiumSession(Client& c);

}  // namespace cw::api
