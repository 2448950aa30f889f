#pragma once
// The realtime transcription client: one WebSocket session per audio source, audio sent as
// base64 inside JSON, transcripts published to subscriber queues.
//
// Locks: mu_ guards the credentials, status, sessions_ and connecting_. It is never held
// across the network: a source being dialled is marked in connecting_ and the dial (up to
// the handshake time-out) and the refresher run without the lock, so status calls and the
// other source go on meanwhile; a second StartStreaming for the same source waits for the
// first (dialled_ is signalled when a dial ends). language_mu_ guards language_; sub_mu_
// guards subscribers_. Each Session's mu serialises the caller's writes on its connection
// (audio, commit, close frame) and guards its connected flag, which it holds across the
// write because a failed write must mark the session lost before anyone sends again; the
// keep-alive ping goes out on the connection's own I/O thread. A session is closed only
// after mu_ is released.
//
// Threads per stream: the connection's I/O thread ("stt-io-<source>") and the receive loop
// ("stt-rx-<source>"), which blocks on the socket for the life of the stream.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "stt/elevenlabs/ws_conn.h"
#include "stt/provider.h"

namespace cw::stt::elevenlabs {

inline constexpr const char* kProviderID = "elevenlabs";
inline constexpr const char* kProviderName = "ElevenLabs";
inline constexpr const char* kConfigHint = "Set ELEVENLABS_API_KEY environment variable";

// Obtains a fresh single-use token (called without any provider lock held).
using TokenRefresher = std::function<Expected<std::string>()>;

struct Options {
  // The service's WebSocket base, e.g. "wss://api.elevenlabs.io" (from the built-in configuration).
  std::string ws_base = "wss://api.elevenlabs.io";
  TlsOptions tls;
  // Reads time and runs the read deadline, the ping ticker and the handshake deadline.
  Clock* clock = nullptr;  // nullptr = SystemClock()
  Duration handshake_timeout = std::chrono::seconds(10);
  Duration read_timeout = std::chrono::seconds(60);
  Duration ping_interval = std::chrono::seconds(30);
  Duration write_timeout = std::chrono::seconds(10);
  Duration close_timeout = std::chrono::seconds(1);
  size_t subscriber_capacity = 100;
  size_t max_message_bytes = 1 << 20;
};

const std::vector<Language>& SupportedLanguages();

class Provider : public stt::Provider, public std::enable_shared_from_this<Provider> {
 public:
  static std::shared_ptr<Provider> New(Options opts = {});
  ~Provider() override;

  std::string ID() const override { return kProviderID; }
  std::string Name() const override { return kProviderName; }
  std::string Type() const override { return kTypeAPI; }
  std::string Status() const override;
  std::string GetStatusError() const override;
  bool IsConfigured() const override;
  std::string GetConfigHint() const override { return kConfigHint; }
  void SetAPIKey(const std::string& key) override;
  Error CheckAvailability() override;

  std::vector<Language> GetSupportedLanguages() const override { return SupportedLanguages(); }
  std::string GetCurrentLanguage() const override;
  Error SetLanguage(const std::string& code) override;
  bool SupportsLanguageSelection() const override { return true; }
  Duration TrailingSilenceDuration() const override { return std::chrono::seconds(3); }

  Error StartStreaming(const ContextPtr& ctx, const std::string& source) override;
  Error StopStreaming(const std::string& source) override;
  bool IsStreaming(const std::string& source) const override;
  Error SendAudio(const ContextPtr& ctx, const std::string& source, const std::string& pcm, int sample_rate) override;
  Error Commit(const std::string& source) override;

  EventChan Subscribe() override;
  void UnsubscribeChannel(const EventChan& ch) override;
  void Unsubscribe() override;

  // Managed-session credentials.
  void SetToken(const std::string& token);
  void SetTokens(const std::string& speaker_token, const std::string& mic_token);
  void SetTokenRefresher(TokenRefresher refresher);
  void ClearToken();

  // Closes every session and joins their tasks (also done by the destructor).
  void Close();

  // The session id the service gave the source's current session ("" when none).
  std::string SessionID(const std::string& source) const;

  struct Session;

 private:
  explicit Provider(Options opts);
  bool IsConfiguredLocked() const;
  std::shared_ptr<Session> FindSession(const std::string& source) const;
  // Removes the source's entry when it is still s.
  void RemoveSession(const std::string& source, const std::shared_ptr<Session>& s);
  void CloseSession(const std::shared_ptr<Session>& s);
  Error SendOnSession(const std::shared_ptr<Session>& s, const std::string& msg);
  void HandleMessage(const std::shared_ptr<Session>& s, const WsConnection::Message& m);
  void Publish(const TranscriptionEvent& ev);
  std::string NextEventID(std::chrono::system_clock::time_point now, const char* prefix);

  const Options opts_;
  Clock& clock_;

  mutable std::shared_mutex mu_;
  // Made at the first connection: loading the trust store is not free.
  std::optional<Expected<std::shared_ptr<TlsContext>>> tls_;
  std::string api_key_;
  std::string token_;
  std::map<std::string, std::string> tokens_;
  std::string status_ = kStatusUnconfigured;
  std::string error_;
  TokenRefresher refresher_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Sources being dialled, with what cancels their dial (Close does).
  std::map<std::string, CancelFunc> connecting_;
  std::condition_variable_any dialled_;

  mutable std::shared_mutex language_mu_;
  std::string language_;

  mutable std::shared_mutex sub_mu_;
  std::vector<EventChan> subscribers_;

  bool closed_ = false;  // guarded by mu_
  std::atomic<int64_t> last_event_ns_{0};
  TaskGroup tasks_;
};

}  // namespace cw::stt::elevenlabs
