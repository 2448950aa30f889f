/*
 * Streams audio to a realtime speech-to-text service over one WebSocket session per source name,
 * and turns the service's JSON replies into transcription events for subscribers. mu_ guards the
 * credentials (API key, shared token, per-source tokens, refresher), the status, sessions_, and
 * the connecting_ marks that allow one dial per source at a time, with dialled_ waking the
 * waiters. StartStreaming dials and installs a Session whose receive and keep-alive callbacks run
 * on the connection's I/O thread and hold it only weakly. SendAudio starts or reconnects sessions
 * on demand. Close cancels dials, closes sessions, and finally closes every subscriber channel.
 */
#include "stt/elevenlabs/provider.h"

#include <ctime>
#include <exception>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/mask.h"
#include "base/printer.h"
#include "stt/elevenlabs/wire.h"

namespace cw::stt::elevenlabs {

namespace {
constexpr const char* kComponent = "stt:elevenlabs";

// "15:04:05.000" in local time.
std::string LocalClockTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The milliseconds within the second come from the epoch count. Before the epoch the remainder
  // is negative and is moved into range, so -250 becomes 750.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return Sprintf("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string CrashText(std::exception_ptr ep) {
  // Rethrowing is the only way to inspect an exception_ptr. A standard exception gives its what()
  // text, and anything else gives a fixed text.
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

const std::vector<Language>& SupportedLanguages() {
  // Built once on first use. Every code has three letters except "auto", which SetLanguage also
  // stores for an empty code.
  static const std::vector<Language> kLangs = {
      {"auto", "Auto-detect", "\U0001F310"},         {"eng", "English", "\U0001F1EC\U0001F1E7"},
      {"ukr", "Ukrainian", "\U0001F1FA\U0001F1E6"},  {"rus", "Russian", "\U0001F1F7\U0001F1FA"},
      {"deu", "German", "\U0001F1E9\U0001F1EA"},     {"spa", "Spanish", "\U0001F1EA\U0001F1F8"},
      {"fra", "French", "\U0001F1EB\U0001F1F7"},     {"pol", "Polish", "\U0001F1F5\U0001F1F1"},
      {"ita", "Italian", "\U0001F1EE\U0001F1F9"},    {"por", "Portuguese", "\U0001F1F5\U0001F1F9"},
      {"nld", "Dutch", "\U0001F1F3\U0001F1F1"},      {"jpn", "Japanese", "\U0001F1EF\U0001F1F5"},
      {"kor", "Korean", "\U0001F1F0\U0001F1F7"},     {"zho", "Mandarin Chinese", "\U0001F1E8\U0001F1F3"},
      {"ara", "Arabic", "\U0001F1F8\U0001F1E6"},     {"hin", "Hindi", "\U0001F1EE\U0001F1F3"},
      {"tur", "Turkish", "\U0001F1F9\U0001F1F7"},    {"vie", "Vietnamese", "\U0001F1FB\U0001F1F3"},
      {"tha", "Thai", "\U0001F1F9\U0001F1ED"},       {"swe", "Swedish", "\U0001F1F8\U0001F1EA"},
      {"dan", "Danish", "\U0001F1E9\U0001F1F0"},     {"nor", "Norwegian", "\U0001F1F3\U0001F1F4"},
      {"fin", "Finnish", "\U0001F1EB\U0001F1EE"},    {"ces", "Czech", "\U0001F1E8\U0001F1FF"},
      {"ell", "Greek", "\U0001F1EC\U0001F1F7"},      {"heb", "Hebrew", "\U0001F1EE\U0001F1F1"},
      {"hun", "Hungarian", "\U0001F1ED\U0001F1FA"},  {"ron", "Romanian", "\U0001F1F7\U0001F1F4"},
      {"bul", "Bulgarian", "\U0001F1E7\U0001F1EC"},  {"hrv", "Croatian", "\U0001F1ED\U0001F1F7"},
      {"slk", "Slovak", "\U0001F1F8\U0001F1F0"},     {"lit", "Lithuanian", "\U0001F1F1\U0001F1F9"},
      {"lav", "Latvian", "\U0001F1F1\U0001F1FB"},    {"est", "Estonian", "\U0001F1EA\U0001F1EA"},
      {"ind", "Indonesian", "\U0001F1EE\U0001F1E9"}, {"msa", "Malay", "\U0001F1F2\U0001F1FE"},
      {"fil", "Filipino", "\U0001F1F5\U0001F1ED"},
  };
  return kLangs;
}

// Guarded by mu: conn, and writes of connected made by callers (read without the lock by
// the keep-alive tick and the receive callbacks). mu is held across blocking writes, so the
// connection's I/O thread never takes it: the receive callbacks touch only connected and
// session_id (under id_mu). ctx/cancel/source are set once at creation.
struct Provider::Session {
  // The source name, which is also this session's key in sessions_.
  std::string source;
  // Cancelled by CloseSession; once it is Done, the callbacks ignore incoming messages and errors.
  ContextPtr ctx;
  CancelFunc cancel;
  std::mutex mu;
  std::shared_ptr<WsConnection> conn;
  // Cleared by a read error, a failed write or a close; SendAudio reconnects when it finds it
  // false.
  std::atomic<bool> connected{false};
  std::mutex id_mu;
  std::string session_id;
};

std::shared_ptr<Provider> Provider::New(Options opts) {
  return std::shared_ptr<Provider>(new Provider(std::move(opts)));
}

Provider::Provider(Options opts) : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : SystemClock()) {}

Provider::~Provider() { Close(); }

void Provider::Close() {
  // Sessions are taken out under mu_ and closed only after it is released, since CloseSession
  // writes a close frame and shuts the connection down.
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    sessions.swap(sessions_);
    // A dial in progress ends at once; its caller sees the provider closed.
    for (auto& [source, cancel] : connecting_) cancel();
  }
  // Callers waiting in StartStreaming or StopStreaming wake up and see closed_.
  dialled_.notify_all();
  for (auto& [source, s] : sessions) CloseSession(s);
  tasks_.Shutdown();
  // Subscriber channels are closed last, after the sessions that publish to them.
  Unsubscribe();
}

std::string Provider::Status() const {
  std::shared_lock lk(mu_);
  return status_;
}

std::string Provider::GetStatusError() const {
  std::shared_lock lk(mu_);
  return error_;
}

bool Provider::IsConfiguredLocked() const {
  // The caller holds mu_. Any non-empty credential counts, but a refresher on its own does not.
  if (!api_key_.empty() || !token_.empty()) return true;
  for (auto& [source, t] : tokens_)
    if (!t.empty()) return true;
  return false;
}

bool Provider::IsConfigured() const {
  std::shared_lock lk(mu_);
  return IsConfiguredLocked();
}

void Provider::SetAPIKey(const std::string& key) {
  std::unique_lock lk(mu_);
  api_key_ = key;
  // Setting a key marks the provider available. Clearing it marks it unconfigured only while no
  // shared token is set; per-source tokens are not checked here.
  if (!key.empty()) {
    status_ = kStatusAvailable;
    error_.clear();
  } else if (token_.empty()) {
    status_ = kStatusUnconfigured;
  }
}

void Provider::SetToken(const std::string& token) {
  std::unique_lock lk(mu_);
  token_ = token;
  // An empty token leaves status and error as they were.
  if (!token.empty()) {
    status_ = kStatusAvailable;
    error_.clear();
  }
}

void Provider::SetTokens(const std::string& speaker_token, const std::string& mic_token) {
  std::unique_lock lk(mu_);
  tokens_["speaker"] = speaker_token;
  tokens_["mic"] = mic_token;
  // Per-source tokens replace the shared token, which is cleared. An empty value is still stored
  // for its source and counts as no token there.
  token_.clear();
  if (!speaker_token.empty() || !mic_token.empty()) {
    status_ = kStatusAvailable;
    error_.clear();
  }
}

void Provider::SetTokenRefresher(TokenRefresher refresher) {
  std::unique_lock lk(mu_);
  refresher_ = std::move(refresher);
}

void Provider::ClearToken() {
  std::unique_lock lk(mu_);
  token_.clear();
  // Drops every token and the refresher. Status falls back to unconfigured only when no API key is
  // set.
  tokens_.clear();
  refresher_ = nullptr;
  if (api_key_.empty()) status_ = kStatusUnconfigured;
}

Error Provider::CheckAvailability() {
  std::unique_lock lk(mu_);
  // Status and error are brought in line with the credentials as they stand now.
  if (IsConfiguredLocked()) {
    status_ = kStatusAvailable;
    error_.clear();
    return {};
  }
  status_ = kStatusUnconfigured;
  error_ = "no credentials configured";
  return NewError("no credentials configured (no API key, shared token, or per-source tokens)");
}

std::string Provider::GetCurrentLanguage() const {
  std::shared_lock lk(language_mu_);
  return language_.empty() ? "auto" : language_;
}

Error Provider::SetLanguage(const std::string& code) {
  // An empty code means "auto". Any other code must appear in SupportedLanguages, or the stored
  // language stays unchanged.
  std::string c = code.empty() ? "auto" : code;
  bool known = false;
  for (auto& l : SupportedLanguages()) known = known || l.code == c;
  if (!known) return Errorf("unsupported language code: %s", code);
  // language_mu_ is separate from mu_ because StartStreaming reads the language while holding mu_.
  std::unique_lock lk(language_mu_);
  language_ = c;
  return {};
}

std::shared_ptr<Provider::Session> Provider::FindSession(const std::string& source) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(source);
  // Returns a shared owner, so the session stays usable after mu_ is released even if another
  // thread removes it.
  return it == sessions_.end() ? nullptr : it->second;
}

void Provider::RemoveSession(const std::string& source, const std::shared_ptr<Session>& s) {
  std::unique_lock lk(mu_);
  auto it = sessions_.find(source);
  // Erases only if the entry is still this session, so a newer session another caller installed
  // for the source stays.
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

bool Provider::IsStreaming(const std::string& source) const {
  auto s = FindSession(source);
  if (!s) return false;
  std::lock_guard lk(s->mu);
  return s->connected;
}

std::string Provider::SessionID(const std::string& source) const {
  auto s = FindSession(source);
  if (!s) return "";
  std::lock_guard lk(s->id_mu);
  // Empty until the service's session-started message has been handled.
  return s->session_id;
}

Error Provider::StartStreaming(const ContextPtr& ctx, const std::string& source) {
  // replaced is an older session found in the map when the new one is installed; it is closed
  // after the lock is released.
  std::shared_ptr<Session> replaced;
  std::shared_ptr<WsConnection> orphan;  // dialled after Close: shut down outside the lock
  Error result;
  {
    std::unique_lock lk(mu_);
    auto connected = [&]() {
      auto it = sessions_.find(source);
      return it != sessions_.end() && it->second->connected.load();
    };
    // One dial per source at a time: a second caller waits for the first and takes its result.
    dialled_.wait(lk, [&] { return closed_ || !connecting_.contains(source); });
    if (closed_) return NewError("provider closed");
    // Already connected: nothing to do. This includes a caller that waited for another's dial
    // which succeeded.
    if (connected()) return {};
    auto own = tokens_.find(source);
    bool has_own = own != tokens_.end() && !own->second.empty();
    // Fails before creating anything when no credential of any kind could be used.
    if (api_key_.empty() && token_.empty() && !has_own && !refresher_)
      return Errorf(
          "no credentials available for source %q (apiKey, shared token, per-source token, and refresher all empty)",
          source);

    // The session's context derives from the caller's, or from Background when ctx is null.
    auto [sctx, cancel] = WithCancel(ctx ? ctx : Context::Background());
    auto ep = ParseEndpoint(opts_.ws_base);
    if (!ep) {
      cancel();
      // cancel is called on every early return from here on, so the derived context does not
      // outlive a failed attempt.
      return Errorf("invalid WebSocket URL: %w", ep.error());
    }
    auto query = RealtimeQuery(GetCurrentLanguage());
    // The TLS context is built on first use and again after a failed build. A failed one makes the
    // dial below fail with its error.
    if (!tls_ || !*tls_) tls_ = MakeTlsContext(opts_.tls);
    auto tls = *tls_;

    // The cancel function is stored so Close can abort this dial.
    connecting_[source] = cancel;
    // Whatever happens below, the mark goes and waiters look again.
    struct Unmark {
      Provider* p;
      const std::string& source;
      std::unique_lock<std::shared_mutex>& lk;
      ~Unmark() {
        // Declared after lk, so it is destroyed first and erases the mark while the lock is held,
        // relocking if it was released.
        if (!lk.owns_lock()) lk.lock();
        p->connecting_.erase(source);
        p->dialled_.notify_all();
      }
    } unmark{this, source, lk};

    // A per-source token is preferred to the shared one. The refresher is asked only when both are
    // empty.
    std::string token = has_own ? own->second : token_;
    if (token.empty() && refresher_) {
      auto refresher = refresher_;
      // mu_ is released while the refresher runs. The connecting mark keeps other dials of this
      // source waiting meanwhile.
      lk.unlock();
      auto fresh = refresher();
      lk.lock();
      // A failed or empty refresh is not fatal; the dial goes on with whatever credential remains.
      if (!fresh) {
        LogError("token refresh failed", {{"err", fresh.error()}, {"component", kComponent}, {"source", source}});
      } else if (!fresh->empty()) {
        // The fresh token is stored as this source's token, so the one-attempt rule below erases
        // it after the dial.
        tokens_[source] = *fresh;
        LogInfo("fresh token obtained", {{"component", kComponent}, {"source", source}});
        token = *fresh;
      }
      if (closed_) {
        cancel();
        return NewError("provider closed");
      }
    }

    DialParams dp;
    dp.host = ep->host;
    dp.port = ep->port;
    dp.host_header = ep->HostHeader();
    dp.handshake_timeout = opts_.handshake_timeout;
    dp.max_message_bytes = opts_.max_message_bytes;
    dp.io_thread_name = "stt-io-" + source;
    // Token auth goes in the query string. Otherwise the API key, if any, goes in the xi-api-key
    // header.
    if (!token.empty()) {
      query["token"] = token;
      LogInfo("connecting to ElevenLabs WS", {{"component", kComponent}, {"source", source}, {"auth", "token"}});
    } else {
      if (!api_key_.empty()) dp.headers.emplace_back("xi-api-key", api_key_);
      LogInfo("connecting to ElevenLabs WS",
              {{"component", kComponent}, {"source", source}, {"auth", "apikey"}, {"key", MaskKeyShort(api_key_)}});
    }
    dp.target = ep->prefix + kRealtimePath + "?" + FormEncode(query);

    int status = 0;
    // The handshake runs without mu_, so Close can cancel it and other sources and status queries
    // are not held up.
    lk.unlock();
    Expected<std::shared_ptr<WsConnection>> conn = tls ? WsConnection::Dial(dp, *tls, clock_, sctx, &status)
                                                       : Expected<std::shared_ptr<WsConnection>>(Fail(tls.error()));
    lk.lock();
    // A per-source token is good for one attempt only (a newer one set meanwhile stays).
    if (!token.empty()) {
      if (auto it = tokens_.find(source); it != tokens_.end() && it->second == token) tokens_.erase(it);
    }
    // If Close ran during the dial, a connection that did succeed is not installed; it is shut
    // down after the lock is released.
    if (closed_) {
      cancel();
      if (conn) orphan = std::move(*conn);
      result = NewError("provider closed");
    } else if (!conn) {
      LogError("ElevenLabs WS connection failed",
               {{"err", conn.error()}, {"component", kComponent}, {"source", source}, {"status", status}});
      cancel();
      return Errorf("failed to connect: %w", conn.error());
    } else {
      auto s = std::make_shared<Session>();
      s->source = source;
      s->ctx = sctx;
      s->cancel = cancel;
      s->conn = std::move(*conn);
      s->connected = true;
      // A session still in the map here was not connected at the earlier check, and no other dial
      // of this source can have run since.
      if (auto it = sessions_.find(source); it != sessions_.end()) replaced = it->second;
      sessions_[source] = s;
      // The callbacks hold only a weak pointer and start by locking it, so a removed and closed
      // session can be freed while its connection threads finish.
      std::weak_ptr<Session> weak = s;
      // Messages are read and handled on the connection's own I/O thread.
      s->conn->StartReceiving(
          opts_.read_timeout,
          [this, weak](WsConnection::Message m) {
            auto ss = weak.lock();
            // Messages arriving after the session is cancelled are dropped.
            if (!ss || ss->ctx->Done()) return;
            try {
              HandleMessage(ss, m);
            } catch (...) {
              LogError(
                  "ElevenLabs receiveMessages panicked",
                  {{"panic", CrashText(std::current_exception())}, {"component", kComponent}, {"source", ss->source}});
            }
          },
          [weak](const Error& err) {
            auto ss = weak.lock();
            if (!ss) return;
            // Any read error marks the session disconnected, so the next SendAudio reconnects.
            // Normal closures (1000, 1001) and errors after cancellation are not logged.
            ss->connected = false;
            if (ss->ctx->Done()) return;
            if (auto* cf = err.As<CloseFrameError>(); cf && (cf->code == 1000 || cf->code == 1001)) return;
            LogError("ElevenLabs WebSocket read error",
                     {{"err", err}, {"component", kComponent}, {"source", ss->source}});
          });
      s->conn->StartKeepAlive(
          opts_.ping_interval, opts_.write_timeout,
          [weak] {
            auto ss = weak.lock();
            // Pings go on only while the session exists, is connected and is not cancelled.
            return ss && ss->connected.load() && !ss->ctx->Done();
          },
          [weak](const Error& err) {
            auto ss = weak.lock();
            if (!ss || !ss->connected.load() || ss->ctx->Done()) return;  // closing: not a failure
            try {
              Printf("[ElevenLabs] Ping failed for %s: %v\n", ss->source, err);
            } catch (...) {
              LogError(
                  "ElevenLabs pingLoop panicked",
                  {{"panic", CrashText(std::current_exception())}, {"component", kComponent}, {"source", ss->source}});
            }
          });
      LogInfo("ElevenLabs streaming started", {{"component", kComponent}, {"source", source}});
    }
  }
  if (orphan) orphan->Shutdown();
  // A stale session that was replaced still holds its connection: release it outside the lock.
  if (replaced) CloseSession(replaced);
  return result;
}

void Provider::CloseSession(const std::shared_ptr<Session>& s) {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lk(s->mu);
    // Cancelling first makes the callbacks ignore anything the connection still delivers.
    s->cancel();
    if (s->connected) {
      LogInfo("ElevenLabs closing session", {{"component", kComponent}, {"source", s->source}});
      s->connected = false;
      // Only a session still connected gets a close frame, with code 1000; its result is ignored.
      if (s->conn) (void)s->conn->CloseFrame(1000, opts_.close_timeout);
    }
    // The connection is taken out under s->mu, so SendOnSession and Commit see none, and Shutdown
    // runs after the lock is released.
    conn = std::move(s->conn);
  }
  if (conn) conn->Shutdown();
}

Error Provider::StopStreaming(const std::string& source) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock lk(mu_);
    // A dial of this source in progress ends first, so that its stream is stopped too.
    dialled_.wait(lk, [&] { return closed_ || !connecting_.contains(source); });
    auto it = sessions_.find(source);
    // Stopping a source that has no session succeeds.
    if (it == sessions_.end()) return {};
    s = it->second;
    sessions_.erase(it);
  }
  CloseSession(s);
  LogInfo("ElevenLabs streaming stopped", {{"component", kComponent}, {"source", source}});
  return {};
}

Error Provider::SendOnSession(const std::shared_ptr<Session>& s, const std::string& msg) {
  std::lock_guard lk(s->mu);
  if (!s->connected || !s->conn) return NewError("not connected");
  if (auto err = s->conn->WriteText(msg, opts_.write_timeout)) {
    // A failed write marks the session disconnected, so a later call reconnects.
    s->connected = false;
    return Errorf("failed to send audio: %w", err);
  }
  return {};
}

Error Provider::SendAudio(const ContextPtr& ctx, const std::string& source, const std::string& pcm, int sample_rate) {
  // With no session, one is started. A disconnected session is removed, closed and started again.
  // After a failed send the same reconnect happens once and the message is sent a second time, and
  // that attempt's error is returned.
  auto s = FindSession(source);
  if (!s) {
    if (auto err = StartStreaming(ctx, source)) return Errorf("failed to start streaming for %s: %w", source, err);
    // Can still be null if the new session was removed between StartStreaming returning and this
    // lookup, hence the check below.
    s = FindSession(source);
  } else {
    bool connected;
    {
      std::lock_guard lk(s->mu);
      connected = s->connected;
    }
    if (!connected) {
      LogWarn("ElevenLabs connection lost, reconnecting", {{"component", kComponent}, {"source", source}});
      RemoveSession(source, s);
      CloseSession(s);
      if (auto err = StartStreaming(ctx, source)) return Errorf("failed to reconnect for %s: %w", source, err);
      s = FindSession(source);
    }
  }
  if (!s) return Errorf("no session available for source: %s", source);

  std::string msg = EncodeAudioMessage(pcm, sample_rate);
  auto err = SendOnSession(s, msg);
  if (!err) return {};
  LogWarn("ElevenLabs send failed, attempting reconnect",
          {{"err", err}, {"component", kComponent}, {"source", source}});
  RemoveSession(source, s);
  CloseSession(s);
  if (auto serr = StartStreaming(ctx, source)) return Errorf("failed to reconnect for %s: %w", source, serr);
  s = FindSession(source);
  if (!s) return Errorf("no session after reconnect for source: %s", source);
  return SendOnSession(s, msg);
}

Error Provider::Commit(const std::string& source) {
  auto s = FindSession(source);
  // With no session, or a disconnected one, there is nothing to commit, and no error is returned.
  if (!s) return {};
  {
    std::lock_guard lk(s->mu);
    if (!s->connected) return {};
  }
  Printf("[ElevenLabs] Committing transcript for %s\n", source);
  {
    // The lock is retaken for the write, so the connection state is checked again.
    std::lock_guard lk(s->mu);
    if (!s->connected || !s->conn) return NewError("not connected");
    if (auto err = s->conn->WriteText(EncodeCommitMessage(), opts_.write_timeout))
      return Errorf("failed to send commit: %w", err);
  }
  Printf("[ElevenLabs] Sent commit for %s\n", source);
  return {};
}

std::string Provider::NextEventID(std::chrono::system_clock::time_point now, const char* prefix) {
  // Ids must increase strictly. If last is 1000 and this message also reads 1000, it gets 1001,
  // and a clock that went back also gets last + 1.
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Ids stay unique even when two messages arrive within one clock tick.
  int64_t last = last_event_ns_.load();
  while (true) {
    int64_t next = ns > last ? ns : last + 1;
    // On failure compare_exchange_weak reloads last with the value another thread stored, and the
    // loop recomputes next from it.
    if (last_event_ns_.compare_exchange_weak(last, next)) {
      ns = next;
      break;
    }
  }
  // With prefix "el-" and 1001 this yields "el-1001".
  return prefix + std::to_string(ns);
}

void Provider::HandleMessage(const std::shared_ptr<Session>& s, const WsConnection::Message& m) {
  // The event time is read when the frame is handled, on the connection's I/O thread.
  auto now = clock_.Now();
  if (m.binary) {
    // The service speaks JSON text frames only.
    LogError("ElevenLabs failed to parse message",
             {{"err", Sprintf("unexpected binary frame of %d bytes", m.data.size())},
              {"component", kComponent},
              {"source", s->source}});
    return;
  }
  Printf("[ElevenLabs] Raw message for %s: %s\n", s->source, m.data);
  auto msg = ParseMessage(m.data);
  if (!msg) {
    LogError("ElevenLabs failed to parse message",
             {{"err", msg.error()}, {"component", kComponent}, {"source", s->source}});
    return;
  }
  TranscriptionEvent ev;
  ev.source = s->source;
  ev.provider_id = kProviderID;
  ev.timestamp = now;
  switch (msg->kind) {
    case MessageKind::kError:
      LogError("ElevenLabs error message received", {{"component", kComponent},
                                                     {"source", s->source},
                                                     {"code", msg->code},
                                                     {"error", msg->error},
                                                     {"type", msg->type}});
      // Error frames become events only when type is exactly "error"; others are only logged.
      if (msg->type == "error") {
        ev.id = NextEventID(now, "el-err-");
        ev.error = msg->error;
        Publish(ev);
      }
      break;
    case MessageKind::kGeneric:
      LogWarn("ElevenLabs unhandled message type",
              {{"component", kComponent}, {"source", s->source}, {"type", msg->type}});
      break;
    case MessageKind::kCommitted:
      Printf("[COMMITTED] %s: received committed_transcript at %s - text: %q\n", s->source, LocalClockTime(now),
             msg->text);
      // An empty committed text is printed but publishes nothing. Non-empty committed text is
      // published as final.
      if (!msg->text.empty()) {
        ev.id = NextEventID(now, "el-");
        ev.text = msg->text;
        ev.is_final = true;
        Publish(ev);
      }
      break;
    case MessageKind::kPartial:
      // Empty partials are skipped entirely; the others are published as non-final.
      if (!msg->text.empty()) {
        Printf("[PARTIAL] %s: received partial at %s - text: %q\n", s->source, LocalClockTime(now), msg->text);
        ev.id = NextEventID(now, "el-");
        ev.text = msg->text;
        Publish(ev);
      }
      break;
    case MessageKind::kSessionStarted: {
      {
        // Written under id_mu because SessionID reads it from other threads.
        std::lock_guard lk(s->id_mu);
        s->session_id = msg->session_id;
      }
      LogInfo("ElevenLabs session initialized",
              {{"component", kComponent}, {"source", s->source}, {"sessionID", msg->session_id}});
      break;
    }
  }
}

void Provider::Publish(const TranscriptionEvent& ev) {
  std::shared_lock lk(sub_mu_);
  // A shared lock lets several sessions' I/O threads publish at once. Each subscriber gets the
  // event through TrySend.
  for (auto& ch : subscribers_) ch->TrySend(ev);
}

EventChan Provider::Subscribe() {
  // Each subscriber gets its own channel with subscriber_capacity slots.
  auto ch = MakeChan<TranscriptionEvent>(opts_.subscriber_capacity);
  std::unique_lock lk(sub_mu_);
  subscribers_.push_back(ch);
  return ch;
}

void Provider::UnsubscribeChannel(const EventChan& ch) {
  std::unique_lock lk(sub_mu_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), ch);
  // A channel that is unknown or already removed is ignored, so unsubscribing twice does nothing.
  if (it == subscribers_.end()) return;
  (*it)->Close();
  subscribers_.erase(it);
}

void Provider::Unsubscribe() {
  std::unique_lock lk(sub_mu_);
  for (auto& ch : subscribers_) ch->Close();
  // Every channel is closed and the list is emptied.
  subscribers_.clear();
}

}  // namespace cw::stt::elevenlabs
