/*
 * Sends error reports, messages and crashes to an HTTP error-reporting endpoint as envelope
 * documents. A DSN string is parsed into the envelope URL and public key. Each captured event is
 * merged with its scope, scrubbed, rendered to envelope text and put on a bounded queue. One
 * sender thread posts queued envelopes one at a time through a libcurl multi handle and discards
 * the outcome. Destroying the client drops whatever is still queued, interrupts the transfer in
 * flight and joins the sender, and a process-wide hub holds one shared client for other code to
 * reach.
 */
#include "observability/client.h"

#include <curl/curl.h>
#include <cxxabi.h>

#include <atomic>
#include <cctype>
#include <nlohmann/json.hpp>
#include <random>
#include <typeinfo>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "base/timefmt.h"

namespace cw::observability {
namespace {

constexpr const char* kClientName = "cuewise.native";
constexpr const char* kClientVersion = "1.0.0";

using OJ = nlohmann::ordered_json;

// Returns the dynamic type name of the error node, demangled when that succeeds and the raw name
// otherwise. std::free accepts the null result of a failed demangle.
std::string DemangledType(const ErrorNode& n) {
  int status = 0;
  const char* raw = typeid(n).name();
  char* dem = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string out = status == 0 && dem ? dem : raw;
  std::free(dem);
  return out;
}

// Empty strings and line numbers of zero or less are left out of each frame.
OJ FramesJSON(const std::vector<StackFrame>& frames) {
  OJ arr = OJ::array();
  for (auto& f : frames) {
    OJ j = OJ::object();
    if (!f.function.empty()) j["function"] = f.function;
    if (!f.filename.empty()) j["filename"] = f.filename;
    if (!f.absPath.empty()) j["abs_path"] = f.absPath;
    if (f.lineno > 0) j["lineno"] = f.lineno;
    if (!f.vars.empty()) j["vars"] = f.vars;
    arr.push_back(std::move(j));
  }
  return OJ{{"frames", std::move(arr)}};
}

// The replace handler substitutes invalid UTF-8 instead of throwing, so odd bytes in messages
// cannot abort rendering.
std::string Dump(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

std::string NowISO() { return FormatRFC3339At(std::chrono::system_clock::now(), 0, true); }

}  // namespace

// ---- DSN ----

Expected<DSN> ParseDSN(std::string_view s) {
  DSN d;
  d.raw = std::string(s);
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return Fail(NewError("invalid dsn: missing scheme"));
  d.scheme = std::string(s.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return Fail(Errorf("invalid dsn: unsupported scheme %q", d.scheme));
  auto rest = s.substr(sep + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return Fail(NewError("invalid dsn: missing public key"));
  auto userinfo = rest.substr(0, at);
  // "key:secret" keeps "key". Without a colon, find returns npos and the whole userinfo becomes
  // the key.
  d.publicKey = std::string(userinfo.substr(0, userinfo.find(':')));  // a secret part is legacy; ignored
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return Fail(NewError("invalid dsn: missing host or project"));
  d.host = std::string(rest.substr(0, slash));
  auto path = rest.substr(slash);
  // The query and fragment are cut off and trailing slashes trimmed, keeping at least one
  // character. For example, "/42/" becomes "/42", giving an empty path and project "42", while a
  // bare "/" leaves an empty project id and fails below.
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  d.projectID = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.projectID.empty()) return Fail(NewError("invalid dsn: missing project id"));
  // The project id must be all digits; "abc" or "4a" is rejected.
  for (char c : d.projectID)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return Fail(Errorf("invalid dsn: project id %q is not a number", d.projectID));
  return d;
}

std::string DSN::EnvelopeURL() const { return scheme + "://" + host + path + "/api/" + projectID + "/envelope/"; }

std::string DSN::AuthHeader(std::string_view clientName) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(clientName) + ", sentry_key=" + publicKey;
}

// ---- rendering ----

std::string RenderEnvelope(const Event& e, const ClientOptions& opts, const DSN& dsn) {
  // Both timestamps are taken when Capture renders the envelope, not when the sender posts it.
  OJ ev = OJ::object();
  ev["event_id"] = e.eventID;
  ev["timestamp"] = NowISO();
  ev["platform"] = "native";
  ev["level"] = e.level;
  ev["logger"] = "cuewise";
  if (!opts.release.empty()) ev["release"] = opts.release;
  if (!opts.environment.empty()) ev["environment"] = opts.environment;
  ev["sdk"] = OJ{{"name", kClientName}, {"version", kClientVersion}};
  ev["tags"] = OJ(e.tags);
  if (!e.message.empty()) ev["message"] = OJ{{"formatted", e.message}};
  if (!e.exceptions.empty()) {
    OJ values = OJ::array();
    for (auto& x : e.exceptions) {
      OJ v = OJ{{"type", x.type}, {"value", x.value}};
      if (!x.frames.empty()) v["stacktrace"] = FramesJSON(x.frames);
      values.push_back(std::move(v));
    }
    ev["exception"] = OJ{{"values", std::move(values)}};
  }
  if (!e.threadFrames.empty())
    ev["threads"] = OJ{{"values", OJ::array({OJ{{"current", true}, {"stacktrace", FramesJSON(e.threadFrames)}}})}};
  if (!e.breadcrumbs.empty()) {
    OJ crumbs = OJ::array();
    for (auto& b : e.breadcrumbs) crumbs.push_back(OJ{{"category", b.category}, {"message", b.message}});
    ev["breadcrumbs"] = OJ{{"values", std::move(crumbs)}};
  }
  if (e.hasRequest) {
    OJ r = OJ{{"url", e.request.url}, {"method", e.request.method}, {"query_string", e.request.query}};
    if (!e.request.body.empty()) r["data"] = e.request.body;
    ev["request"] = std::move(r);
  }
  // The payload is dumped first because the item header needs its byte length. The result is three
  // newline-terminated lines: the envelope header, the item header and the payload.
  std::string payload = Dump(ev);
  OJ header = OJ{{"event_id", e.eventID},
                 {"sent_at", NowISO()},
                 {"dsn", dsn.raw},
                 {"sdk", OJ{{"name", kClientName}, {"version", kClientVersion}}}};
  OJ item = OJ{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return Dump(header) + "\n" + Dump(item) + "\n" + payload + "\n";
}

std::string NewEventID() {
  // Each thread seeds its own generator once. Two 64-bit draws printed as 16 hex digits each give
  // a 32-character id.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  return Sprintf("%016x%016x", a, b);
}

// ---- transport ----

// One POST at a time, driven through a multi handle so the destructor can interrupt a
// transfer that is waiting on the network at once.
struct Client::Transport {
  CURLM* multi = nullptr;
  std::atomic<bool> abort{false};

  Transport() {
    // The static initialiser runs curl_global_init once per process, however many transports are
    // built.
    static const bool inited = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)inited;
    multi = curl_multi_init();
  }
  ~Transport() {
    if (multi) curl_multi_cleanup(multi);
  }
  // Setting abort and waking the multi handle lets Post leave its loop during the current
  // curl_multi_poll, instead of after up to 500 ms.
  void Interrupt() {
    abort = true;
    if (multi) curl_multi_wakeup(multi);
  }

  // The response body is read and thrown away; only the status code is used.
  static size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

  // The HTTP status, or an error for a failed transfer.
  Expected<long> Post(const std::string& url, const std::string& auth, const std::string& body,
                      std::chrono::milliseconds timeout) {
    if (!multi) return Fail(NewError("curl multi handle unavailable"));
    CURL* h = curl_easy_init();
    if (!h) return Fail(NewError("curl easy handle unavailable"));
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // NOSIGNAL keeps libcurl from using signals for timeouts, which it needs on a non-main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl copies option strings other than the post fields, so the temporary user-agent string
    // may die after this line.
    curl_easy_setopt(h, CURLOPT_USERAGENT, (std::string(kClientName) + "/" + kClientVersion).c_str());
    curl_multi_add_handle(multi, h);
    CURLcode result = CURLE_OK;
    bool done = false;
    // Each round drives the transfer, collects a done message for h, and otherwise waits up to 500
    // ms or until Interrupt wakes it.
    while (!done && !abort) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == h) {
          result = m->data.result;
          done = true;
        }
      }
      // If nothing is running but no done message arrived, the loop still ends, and result stays
      // CURLE_OK.
      if (!done && running == 0) done = true;
      if (!done) curl_multi_poll(multi, nullptr, 0, 500, nullptr);
    }
    long status = 0;
    // The status stays 0 if no response was received.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    // Only an abort leaves done false, and that is reported as an interrupted send.
    if (!done) return Fail(NewError("send report: interrupted"));
    if (result != CURLE_OK) return Fail(Errorf("send report: %s", curl_easy_strerror(result)));
    return status;
  }
};

// ---- client ----

Expected<std::unique_ptr<Client>> Client::New(ClientOptions opts) {
  auto dsn = ParseDSN(opts.dsn);
  // An invalid DSN yields no client and starts no thread.
  if (!dsn) return Fail(dsn.error());
  return std::unique_ptr<Client>(new Client(std::move(opts), std::move(*dsn)));
}

Client::Client(ClientOptions opts, DSN dsn)
    : opts_(std::move(opts)), dsn_(std::move(dsn)), transport_(std::make_unique<Transport>()) {
  // The sender thread starts in the body, after every member initialiser has run, because SendLoop
  // reads dsn_, opts_ and transport_.
  sender_ = std::thread([this] { SendLoop(); });
}

// Reports still queued are dropped, not sent. stopping_ is set before Interrupt, so the sender
// cannot pick up another item after its current Post returns.
Client::~Client() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  transport_->Interrupt();
  sender_.join();
}

// mu_ is held except during Post. sending_ lets Flush tell a post in flight from an idle queue.
void Client::SendLoop() {
  SetCurrentThreadName("report-sender");
  const std::string url = dsn_.EnvelopeURL();
  const std::string auth = dsn_.AuthHeader(std::string(kClientName) + "/" + kClientVersion);
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    // stopping_ is checked before the queue, so nothing left queued is sent after shutdown begins.
    if (stopping_) return;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lk.unlock();
    // Failures are never surfaced: the report is lost, the program carries on.
    (void)transport_->Post(url, auth, body, opts_.requestTimeout);
    lk.lock();
    sending_ = false;
    // Flush waiters are woken after every post, whether it succeeded or not.
    cv_.notify_all();
  }
}

// Returns the event id, or an empty string when the event is sampled out, the client is stopping,
// or the queue is full. For example, a rate of 0.25 drops every draw at or above 0.25, which keeps
// about a quarter of events; a rate of 1 or more skips the draw. Scope tags override event tags
// with the same key, and scrubbing happens before rendering, outside the lock.
std::string Client::Capture(Event e, const Scope& scope) {
  if (opts_.sampleRate < 1.0) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= opts_.sampleRate) return "";
  }
  if (e.eventID.empty()) e.eventID = NewEventID();
  for (auto& [k, v] : scope.tags) e.tags[k] = v;
  if (!scope.level.empty()) e.level = scope.level;
  BeforeSendScrub(e);
  std::string envelope = RenderEnvelope(e, opts_, dsn_);
  {
    std::lock_guard lk(mu_);
    if (stopping_) return "";
    // For example, with a capacity of 100, a capture made while 100 envelopes are queued is
    // dropped and counted. A capacity of 0 drops every event.
    if (queue_.size() >= opts_.queueCapacity) {
      ++dropped_;
      return "";
    }
    queue_.push_back(std::move(envelope));
  }
  cv_.notify_all();
  return e.eventID;
}

std::string Client::CaptureMessage(std::string_view message, const Scope& scope) {
  Event e;
  e.message = std::string(message);
  if (opts_.attachStacktrace) e.threadFrames = CaptureStack(1);
  return Capture(std::move(e), scope);
}

std::string Client::CaptureError(const Error& err, const Scope& scope) {
  Event e;
  ExceptionValue x;
  // An error without a node is reported with the type "error".
  x.type = err.node() ? DemangledType(*err.node()) : "error";
  x.value = err.Text();
  x.frames = CaptureStack(1);
  e.exceptions.push_back(std::move(x));
  return Capture(std::move(e), scope);
}

std::string Client::CaptureCrash(std::string_view what, const std::string& stackText, const Scope& scope) {
  Event e;
  ExceptionValue x;
  x.type = "panic";
  x.value = std::string(what);
  // The frames come from the crash's stack text, not from the current stack.
  x.frames = ParseStackText(stackText);
  e.exceptions.push_back(std::move(x));
  return Capture(std::move(e), scope);
}

// Returns true once the queue is empty and no post is in flight, or once the client is stopping.
// Returns false if bound passes first.
bool Client::Flush(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return stopping_ || (queue_.empty() && !sending_); });
}

uint64_t Client::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

// ---- hub ----

namespace {
std::mutex g_hub_mu;
std::shared_ptr<Client> g_hub;  // guarded by g_hub_mu
}  // namespace

// A copy of the shared pointer keeps the client alive for the caller even if the hub is replaced
// meanwhile.
std::shared_ptr<Client> CurrentHub() {
  std::lock_guard lk(g_hub_mu);
  return g_hub;
}

// If the previous client's last reference is dropped here, its destructor runs under g_hub_mu and
// joins its sender thread before this returns.
void SetCurrentHub(std::shared_ptr<Client> c) {
  std::lock_guard lk(g_hub_mu);
  g_hub = std::move(c);
}

}  // namespace cw::observability
