#pragma once
// Managed-session routes on the backend double: a session per start with credentials that
// change on every refresh, transcription tokens on demand, and a finish that bills minutes.
#include <atomic>
#include <string>

#include "backend_double.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace cw::premium::testing {

struct ManagedRoutes {
  // expiresAt: the "tokenExpiresAt" every start and refresh hands out ("" for none).
  void Install(backend::BackendDouble& dbl, std::function<std::string()> expiresAt) {
    dbl.Route("POST", "/sessions/premium/start", [this, expiresAt](const backend::Request&) {
      int n = ++starts;
      return backend::Reply::Data(Json{
          {"sessionId", "sess-" + std::to_string(n)},
          {"openrouterKey", prefix + "or-key-" + std::to_string(n)},
          {"elevenlabsSpeakerToken", prefix + "spk-tok-" + std::to_string(n)},
          {"elevenlabsMicToken", prefix + "mic-tok-" + std::to_string(n)},
          {"tokenExpiresAt", expiresAt()},
          {"model", "ignored"}}.dump());
    });
    dbl.Route("POST", "/sessions/premium/*/refresh-tokens", [this, expiresAt](const backend::Request&) {
      std::string n = std::to_string(++refreshes + 1);
      return backend::Reply::Data(Json{
          {"openrouterKey", prefix + "or-key-r" + n},
          {"elevenlabsSpeakerToken", prefix + "spk-tok-r" + n},
          {"elevenlabsMicToken", prefix + "mic-tok-r" + n},
          {"tokenExpiresAt",
           expiresAt()}}.dump());
    });
    dbl.Route("POST", "/sessions/premium/*/stt-token", [this](const backend::Request&) {
      return backend::Reply::Data(Json{{"token", prefix + "stt-single-" + std::to_string(++sttTokens)}}.dump());
    });
    dbl.Route("POST", "/sessions/premium/*/finish",
              [](const backend::Request&) { return backend::Reply::Data(R"({"billedMinutes":12,"extra":true})"); });
  }
  std::atomic<int> starts{0}, refreshes{0}, sttTokens{0};
  // Put before every credential handed out (set before Install's routes are called), so a
  // test can tell them apart from anything else in the output.
  std::string prefix;
};

}  // namespace cw::premium::testing
