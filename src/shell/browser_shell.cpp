#include "shell/browser_shell.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <set>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/printer.h"
#include "base/task.h"

namespace cw::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// 4 << 20 is 4,194,304 bytes, the largest bridge message read_message_max lets through; a larger
// one fails the read and closes the session.
constexpr size_t kMaxMessage = 4 << 20;
// A client that stops reading is dropped rather than growing memory without bound.
constexpr size_t kMaxQueued = 10000;
// Waiting after a failed accept (out of descriptors): retrying at once would spin a core.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
// The wait doubles from the minimum on each repeated failure, 5, 10, 20, 40, 80, 160, 320 ms, and
// then stays at this cap.
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(500);

// Text files are served with their encoding named, so browsers never guess it.
std::string ContentType(std::string_view path) {
  std::string t = MimeType(path);
  // rfind at position 0 tests for a prefix: "text/html" becomes "text/html; charset=utf-8", while
  // "image/png" is left as it is.
  if (t.rfind("text/", 0) == 0) t += "; charset=utf-8";
  return t;
}

// Returns the raw value of the first pair whose key matches, without percent-decoding; pairs
// without '=' are skipped. For "/bridge?a=1&token=ab" and key "token" it gives "ab". An absent key
// gives "", the same as an empty value.
std::string QueryParam(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    auto eq = kv.find('=');
    // When there is no '&', substr(0, npos) takes the rest of the query as the last pair.
    if (eq != std::string_view::npos && kv.substr(0, eq) == key) return std::string(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return "";
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  // A length mismatch returns at once. CRYPTO_memcmp takes the same time wherever equal-length
  // contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Renders 16 bytes from OpenSSL's generator as 32 lower-case hex characters, high nibble first, so
// byte 0xa7 gives "a7". Throws runtime_error when the generator fails.
std::string NewBridgeToken() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

class WsSession;
class HttpSession;

// Everything below runs on the single network thread unless stated otherwise.
class BrowserShell::Impl {
 public:
  explicit Impl(Options o) : opts(std::move(o)) {
    // With no configured token, one is generated, so opts.token is never empty once construction
    // finishes.
    if (opts.token.empty()) opts.token = NewBridgeToken();
  }

  bool HostAllowed(std::string_view host) const {
    return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
  }
  bool OriginAllowed(std::string_view origin) const {
    if (origin.empty()) return true;  // non-browser clients send none; the token still applies
    return origin == "http://127.0.0.1:" + std::to_string(port) || origin == "http://localhost:" + std::to_string(port);
  }

  void Accept();
  void OnAcceptError(const beast::error_code& ec);
  void CloseOldestUnauthenticated();
  void Broadcast(std::shared_ptr<const std::string> msg);

  Options opts;
  // Connections that have not opened the bridge, least recently active first. Declared
  // before ioc: sessions leave the list as the handlers holding them are destroyed.
  std::list<HttpSession*> unauthenticated;
  asio::io_context ioc;
  std::unique_ptr<CallDispatcher> calls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  unsigned short port = 0;
  const OperationTable* ops = nullptr;
  // Bridge connections whose handshake succeeded. The set's shared_ptr keeps each one alive until
  // Close erases it, and the set is touched only on the network thread.
  std::set<std::shared_ptr<WsSession>> sessions;
  std::mutex quitMu;  // guards quit and started
  bool quit = false;
  bool started = false;
  std::function<void()> shutdown;  // set by Run before anything can call Quit
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(BrowserShell::Impl* shell, tcp::socket sock) : shell_(shell), ws_(std::move(sock)) {}

  void Start(http::request<http::string_body> req) {
    ws_.read_message_max(kMaxMessage);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto self = shared_from_this();
    // A session joins the set only after a successful handshake. On failure, the lambda's
    // reference is the last one, and the session is destroyed when the handler returns.
    ws_.async_accept(req, [self](beast::error_code ec) {
      if (ec) return;
      self->shell_->sessions.insert(self);
      self->Read();
    });
  }

  // Runs on the network thread. A write starts only when the queue goes from empty to one message,
  // and Write's completion drains the rest, so at most one async_write is in flight. A client that
  // lets 10000 messages pile up is closed instead.
  void Enqueue(std::shared_ptr<const std::string> msg) {
    if (closed_) return;
    if (queue_.size() >= kMaxQueued) {
      Close();
      return;
    }
    queue_.push_back(std::move(msg));
    if (queue_.size() == 1) Write();
  }

  void Close() {
    if (closed_) return;
    // The closed_ flag makes repeated calls harmless. Pending read and write handlers still hold
    // self and fail once the socket is closed, which releases the session.
    closed_ = true;
    shell_->sessions.erase(shared_from_this());
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      std::string text = beast::buffers_to_string(self->buf_.data());
      // The message is copied out and the buffer emptied, so the next read starts from an empty
      // buffer.
      self->buf_.consume(self->buf_.size());
      self->Dispatch(std::move(text));
      // The next message is read without waiting for this call's answer.
      self->Read();
    });
  }

  void Dispatch(std::string text) {
    auto self = shared_from_this();
    // Operations may block; they run off the network thread and the answer is posted back.
    shell_->calls->Submit(std::move(text), [self](Json answer) {
      // The replace handler substitutes invalid UTF-8 instead of throwing, and indent -1 gives a
      // single line.
      auto out = std::make_shared<const std::string>(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
      // The answer callback runs off the network thread. Enqueue touches queue_ and the session
      // set, so the work is posted back to the network thread.
      asio::post(self->shell_->ioc, [self, out] { self->Enqueue(out); });
    });
  }

  void Write() {
    auto self = shared_from_this();
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()), [self](beast::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      // The front message stays queued until its write completes, because the buffer passed to
      // async_write points into it.
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->Write();
    });
  }

  BrowserShell::Impl* shell_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closed_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(BrowserShell::Impl* shell, tcp::socket sock) : shell_(shell), stream_(std::move(sock)) {
    // Each new connection joins the end of the list; pos_ keeps its node for constant-time moving
    // and removal.
    pos_ = shell_->unauthenticated.insert(shell_->unauthenticated.end(), this);
  }
  ~HttpSession() {
    // After Drop, listed_ is false, so the node is not erased a second time.
    if (listed_) shell_->unauthenticated.erase(pos_);
  }

  // Ends the connection; its pending operation completes and lets go of the session.
  void Drop() {
    if (listed_) shell_->unauthenticated.erase(pos_);
    listed_ = false;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  void Read() {
    req_ = {};
    // A parser handles a single message, so each request gets a fresh one, with a 64 KiB body
    // limit and a 30-second read deadline.
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    stream_.expires_after(std::chrono::seconds(30));
    auto self = shared_from_this();
    http::async_read(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      self->Touch();
      self->req_ = self->parser_->release();
      self->Handle();
    });
  }

 private:
  // Moves to the end of the line of connections to close.
  void Touch() {
    // splice moves the node itself, so pos_ stays valid.
    if (listed_) shell_->unauthenticated.splice(shell_->unauthenticated.end(), shell_->unauthenticated, pos_);
  }

  void Handle() {
    std::string host(req_[http::field::host]);
    // Every request, upgrades included, is checked against Host first.
    if (!shell_->HostAllowed(host)) return Reply(http::status::forbidden, "forbidden host\n", "text/plain");
    std::string target(req_.target());
    std::string path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req_)) {
      if (path != "/bridge") return Reply(http::status::not_found, "not found\n", "text/plain");
      if (!shell_->OriginAllowed(std::string(req_[http::field::origin])))
        return Reply(http::status::forbidden, "forbidden origin\n", "text/plain");
      if (!ConstantTimeEqual(QueryParam(target, "token"), shell_->opts.token))
        return Reply(http::status::forbidden, "invalid token\n", "text/plain");
      // Start applies the WebSocket's own suggested timeouts; without this line, the 30-second
      // HTTP deadline would still cut the bridge.
      stream_.expires_never();
      // The socket moves to the WsSession. This HttpSession is destroyed when the read handler
      // returns, and its destructor removes it from the unauthenticated list.
      std::make_shared<WsSession>(shell_, stream_.release_socket())->Start(std::move(req_));
      return;
    }
    if (req_.method() != http::verb::get && req_.method() != http::verb::head)
      return Reply(http::status::method_not_allowed, "method not allowed\n", "text/plain");
    // "/" maps to "index.html" and "/app.js" to "app.js"; files are looked up only among the
    // embedded ones.
    std::string rel = path == "/" ? "index.html" : path.substr(1);
    const EmbeddedFile* f = shell_->opts.ui ? FindEmbedded(shell_->opts.ui, rel) : nullptr;
    if (!f) return Reply(http::status::not_found, "not found\n", "text/plain");
    Reply(http::status::ok, std::string(f->data, f->size), ContentType(rel));
  }

  void Reply(http::status status, std::string body, const std::string& type) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
    res->set(http::field::server, "cuewise");
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    // Only successful replies keep the connection; after any other reply, the sending side is shut
    // down once the write completes.
    res->keep_alive(req_.keep_alive() && status == http::status::ok);
    if (req_.method() != http::verb::head) res->body() = std::move(body);
    res->prepare_payload();
    auto self = shared_from_this();
    // res is captured so that the response outlives the asynchronous write.
    http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
      if (ec) return;
      if (res->keep_alive()) self->Read();
      else {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
    });
  }

  BrowserShell::Impl* shell_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  std::list<HttpSession*>::iterator pos_;
  bool listed_ = true;  // still counted among the unauthenticated connections
};

void BrowserShell::Impl::Accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) return OnAcceptError(ec);
    if (acceptBackoff.count() != 0) {
      LogInfo("accepting connections again", {{"component", "shell"}});
      acceptBackoff = std::chrono::milliseconds(0);
    }
    // max with 1 means a limit of 0 still admits one connection. With a limit of 8 and 8 listed,
    // the front is dropped and the newcomer brings the count back to 8.
    if (unauthenticated.size() >= std::max<size_t>(1, opts.maxUnauthenticated)) CloseOldestUnauthenticated();
    std::make_shared<HttpSession>(this, std::move(sock))->Read();
    // Re-armed only after a successful accept; after an error, OnAcceptError's timer re-arms it
    // instead.
    Accept();
  });
}

// Out of descriptors (or memory): free one held by a stranger and try again a little
// later, waiting longer each time it keeps failing.
void BrowserShell::Impl::OnAcceptError(const beast::error_code& ec) {
  if (acceptBackoff.count() == 0) {
    LogWarn("accepting a connection failed", {{"component", "shell"}, {"err", NewError(ec.message())}});
    acceptBackoff = kAcceptBackoffMin;
  } else {
    acceptBackoff = std::min(acceptBackoff * 2, std::chrono::milliseconds(kAcceptBackoffMax));
  }
  CloseOldestUnauthenticated();
  if (!acceptRetry) acceptRetry = std::make_unique<asio::steady_timer>(ioc);
  acceptRetry->expires_after(acceptBackoff);
  acceptRetry->async_wait([this](beast::error_code e) {
    // The timer is cancelled and the acceptor closed during shutdown, so neither re-arms
    // accepting.
    if (!e && acceptor && acceptor->is_open()) Accept();
  });
}

void BrowserShell::Impl::CloseOldestUnauthenticated() {
  if (!unauthenticated.empty()) unauthenticated.front()->Drop();
}

void BrowserShell::Impl::Broadcast(std::shared_ptr<const std::string> msg) {
  auto copy = sessions;  // Enqueue may drop a slow session from the set
  for (auto& s : copy) s->Enqueue(msg);
}

BrowserShell::BrowserShell(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

BrowserShell::~BrowserShell() {
  // Waits for running calls before the Impl, and with it the io_context, is destroyed.
  if (impl_->calls) impl_->calls->Join();
}

Error BrowserShell::Run(const OperationTable& ops, const std::function<void()>& onStart,
                        const std::function<void()>& onStop) {
  auto& im = *impl_;
  im.ops = &ops;
  im.calls = std::make_unique<CallDispatcher>(ops, im.opts.calls);
  try {
    im.acceptor = std::make_unique<tcp::acceptor>(im.ioc);
    // Port 0 lets the system choose a free port, which is read back once the socket is listening.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    im.acceptor->open(ep.protocol());
    im.acceptor->bind(ep);
    im.acceptor->listen();
    im.port = im.acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return Errorf("failed to listen on 127.0.0.1: %s", e.what());
  }
  asio::signal_set signals(im.ioc, SIGINT, SIGTERM);
  signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) Quit();
  });
  im.Accept();

  // The calling thread serves the network; start-up and shutting down run as pool tasks, so
  // the bridge holds no thread of its own besides it.
  std::promise<void> finished;
  // Captures Run's locals by reference; this is valid because Run waits on finished before it
  // returns.
  im.shutdown = [this, &im, &signals, &onStop, &finished] {
    // No call starts once shutting down has begun; running ones finish first.
    im.calls->Close();
    if (onStop) onStop();
    im.calls->Join();
    // Let the answers and events of the last moments go out, then stop.
    asio::post(im.ioc, [&im, &signals] {
      beast::error_code ec;
      im.acceptor->close(ec);
      if (im.acceptRetry) im.acceptRetry->cancel();
      signals.cancel(ec);
      auto copy = im.sessions;
      for (auto& s : copy) s->Close();
      for (auto* h : std::list<HttpSession*>(im.unauthenticated)) h->Drop();
      // Stopping is posted behind the closing step, so handlers that the closing queues get their
      // turn first.
      asio::post(im.ioc, [&im] { im.ioc.stop(); });
    });
    // Run's wait ends only after the teardown has been posted and the loop has stopped.
    finished.set_value();
  };
  Printf("[BRIDGE] UI available at http://127.0.0.1:%d/?token=%s\n", im.port, im.opts.token);
  SharedPool().Submit([this, &im, &onStart] {
    RunGuarded("bridge-start", [&] {
      if (onStart) onStart();
    });
    // Calls are accepted only after onStart has returned.
    im.calls->Open();
    bool quit;
    {
      std::lock_guard lk(im.quitMu);
      im.started = true;
      quit = im.quit;
    }
    // A Quit during start-up only set the flag, so this task runs shutdown itself.
    if (quit) im.shutdown();
  });
  {
    // Keeps run() from returning while idle, for example between accept retries.
    auto work = asio::make_work_guard(im.ioc);  // ends with the explicit stop only
    im.ioc.run();
  }
  finished.get_future().wait();
  return {};
}

void BrowserShell::Emit(const std::string& name, const Json& args) {
  auto msg = std::make_shared<const std::string>(
      EventMessage(name, args).dump(-1, ' ', false, Json::error_handler_t::replace));
  // May be called from any thread. The event is serialised once and shared by all sessions on the
  // network thread.
  asio::post(impl_->ioc, [im = impl_.get(), msg] { im->Broadcast(msg); });
}

// These have no effect in a browser page.
void BrowserShell::SetTitle(const std::string&) {}
void BrowserShell::SetAlwaysOnTop(bool) {}
void BrowserShell::Hide() {}

void BrowserShell::Quit() {
  {
    std::lock_guard lk(impl_->quitMu);
    if (impl_->quit) return;
    impl_->quit = true;
    // Before start-up has finished, the start-up task shuts down when it is done.
    if (!impl_->started) return;
  }
  // Shutdown blocks in Join and posts work to the network thread. Running it on a pool task keeps
  // Quit from blocking that thread, for example when Quit is called from the signal handler.
  SharedPool().Submit([im = impl_.get()] { im->shutdown(); });
}

void BrowserShell::ShowMessageDialog(const std::string& title, const std::string& message) {
  // A browser page has no native dialog; the page shows its own.
  Emit("dialog:message", Json::array({title, message}));
}

}  // namespace cw::shell
