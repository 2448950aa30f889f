/*
 * Provides a TLS WebSocket server on loopback, driven by one Boost.Asio io_context thread, plus a
 * helper that has the openssl command write a self-signed certificate. Server::Start loads the
 * certificate, listens and chains async accepts. Each socket becomes a Conn whose Impl runs the
 * TLS handshake and reads the HTTP upgrade request, then consults the queued handshake behaviours
 * to refuse, stall, or accept and read frames until the stream ends. Conn's getters and Wait
 * methods read state that Impl writes on the io thread under the Conn's mutex, with its condition
 * variable signalled through Notify. Send, Close and Drop post work to that thread, where a
 * per-connection queue keeps one write in flight at a time.
 */
#include "wsstub.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/gofmt.h"

extern char** environ;

namespace cw::wsstub {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Runs openssl req as a child process with stdout and stderr sent to /dev/null, and waits for it
// to exit. The key has no passphrase (-nodes) and the certificate is valid for two days. san goes
// straight into subjectAltName, so it must already be in openssl's form, such as DNS:localhost.
Expected<TestCert> MakeTestCert(const std::string& dir, const std::string& san, const std::string& cn) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  TestCert c{dir + "/cert.pem", dir + "/key.pem"};
  std::string subj = "/CN=" + cn;
  std::string ext = "subjectAltName=" + san;
  std::vector<std::string> args = {"openssl", "req",      "-x509",   "-newkey",   "rsa:2048", "-nodes",
                                   "-keyout", c.key_file, "-out",    c.cert_file, "-days",    "2",
                                   "-subj",   subj,       "-addext", ext};
  std::vector<char*> argv;
  // argv points into the strings in args, so args must outlive the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for openssl. Its return value is an errno code, not the child's
  // exit status.
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Errorf("cannot run openssl: %s", std::string(strerror(rc))));
  int status = 0;
  waitpid(pid, &status, 0);
  // Anything but a normal exit with status 0, including death by a signal, counts as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(NewError("openssl req failed"));
  return c;
}

// The work guard keeps ioc.run() from returning while there is no pending work, until the
// destructor resets it.
struct Server::Impl {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(ioc)};
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
};

// Shared ownership lets every pending async handler hold a reference, so the Impl lives until its
// last completion has run.
struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  struct Op {
    enum Kind { kText, kBinary, kClose, kDrop } kind;
    std::string data;
    uint16_t code = 0;
  };

  Impl(Conn* c, tcp::socket sock, ssl::context& ctx) : conn(c), ws(std::move(sock), ctx) {}

  // Does the TLS handshake, then reads one HTTP request into req; any failure marks the connection
  // finished.
  void Start() {
    auto self = shared_from_this();
    ws.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return self->Finish();
      http::async_read(self->ws.next_layer(), self->buf, self->req, [self](beast::error_code ec, size_t) {
        if (ec) return self->Finish();
        self->OnRequest();
      });
    });
  }

  void OnRequest() {
    {
      std::lock_guard lk(conn->mu_);
      conn->target_ = std::string(req.target());
      for (auto& f : req) {
        std::string name(f.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        conn->headers_[name] = std::string(f.value());
      }
    }
    conn->Notify();
    // 0 accepts, and Server::kStall leaves the request unanswered. Any other positive value is
    // sent as that HTTP status with a short body, and the socket is then closed. Behaviours are
    // taken in queue order, one for each connection that reaches this point.
    int behaviour = conn->server_->NextHandshake();
    if (behaviour == Server::kStall) return;  // keep the stream open and never answer
    auto self = shared_from_this();
    if (behaviour > 0) {
      // 11 means HTTP/1.1. The response is held by a shared_ptr captured in the completion so it
      // outlives the async write.
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(behaviour), 11);
      res->set(http::field::content_type, "text/plain");
      res->body() = "refused";
      res->keep_alive(false);
      res->prepare_payload();
      {
        std::lock_guard lk(conn->mu_);
        conn->status_ = behaviour;
      }
      // The write result is ignored: the socket is closed and the connection finished either way.
      http::async_write(ws.next_layer(), *res, [self, res](beast::error_code, size_t) {
        beast::error_code ec;
        beast::get_lowest_layer(self->ws).socket().close(ec);
        self->Finish();
      });
      return;
    }
    // Runs during reads, whose handlers hold self, so the raw this stays valid. Each ping received
    // increments pings_ for WaitPings.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        {
          std::lock_guard lk(conn->mu_);
          conn->pings_++;
        }
        conn->Notify();
      }
    });
    // 64 << 20 allows incoming messages of up to 64 MiB.
    ws.read_message_max(64 << 20);
    ws.async_accept(req, [self](beast::error_code ec) {
      if (ec) return self->Finish();
      {
        std::lock_guard lk(self->conn->mu_);
        // 101 is recorded only after the upgrade succeeds and before the connect callback runs.
        self->conn->status_ = 101;
      }
      self->conn->Notify();
      self->conn->server_->CallConnect(*self->conn);
      self->Read();
    });
  }

  void Read() {
    auto self = shared_from_this();
    // When the peer closes cleanly, its close code is recorded. Any error ends reading and marks
    // the connection finished.
    ws.async_read(rbuf, [self](beast::error_code ec, size_t) {
      if (ec) {
        if (ec == websocket::error::closed) {
          std::lock_guard lk(self->conn->mu_);
          self->conn->close_code_ = self->ws.reason().code;
        }
        return self->Finish();
      }
      // The buffer is copied out and emptied before the next read, because async_read appends to
      // it.
      Frame f{!self->ws.got_text(), beast::buffers_to_string(self->rbuf.data())};
      self->rbuf.consume(self->rbuf.size());
      {
        std::lock_guard lk(self->conn->mu_);
        // Frames are stored only when record_frames is set, but frame_count_ always increases, so
        // WaitFrames works either way. The frame callback runs on the io thread after the lock is
        // dropped.
        if (self->conn->server_->record_frames_) self->conn->frames_.push_back(f);
        self->conn->frame_count_++;
      }
      self->conn->Notify();
      self->conn->server_->CallFrame(*self->conn, f);
      self->Read();
    });
  }

  // Reached only through net::post on the io thread, so outq and writing need no lock.
  void Enqueue(Op op) {
    outq.push_back(std::move(op));
    if (!writing) Write();
  }

  // Sends the head of the queue and continues from its completion, so only one write is ever
  // outstanding. cur holds the data because the buffer given to async_write must live until the
  // write completes.
  void Write() {
    if (outq.empty() || finished) {
      writing = false;
      return;
    }
    writing = true;
    cur = std::move(outq.front());
    outq.pop_front();
    auto self = shared_from_this();
    auto next = [self](beast::error_code ec, size_t = 0) {
      // On error writing is cleared and draining stops; ops left in outq wait until a later
      // Enqueue starts Write again.
      if (ec) {
        self->writing = false;
        return;
      }
      self->Write();
    };
    switch (cur.kind) {
      case Op::kText:
      case Op::kBinary:
        ws.text(cur.kind == Op::kText);
        ws.async_write(net::buffer(cur.data), next);
        break;
      case Op::kClose:
        ws.async_close(websocket::close_reason(cur.code), [next](beast::error_code ec) { next(ec); });
        break;
      // Closes the TCP socket without a close frame; the pending read then fails and finishes the
      // connection.
      case Op::kDrop: {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
        writing = false;
        break;
      }
    }
  }

  // Once finished is set, Write sends nothing more.
  void Finish() {
    finished = true;
    {
      std::lock_guard lk(conn->mu_);
      conn->finished_ = true;
    }
    conn->Notify();
  }

  // Called from the destructor's posted task. Closing the socket cancels pending operations, whose
  // handlers then run and finish.
  void Kill() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // A raw pointer back to the Conn that holds this Impl in impl_.
  Conn* conn;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buf;
  beast::flat_buffer rbuf;
  http::request<http::string_body> req;
  std::deque<Op> outq;
  Op cur{Op::kText, {}, 0};
  bool writing = false;
  bool finished = false;
};

Conn::Conn(Server* server, int index) : server_(server), index_(index) {}
Conn::~Conn() = default;

std::string Conn::Target() const {
  std::lock_guard lk(mu_);
  return target_;
}

std::map<std::string, std::string> Conn::Headers() const {
  std::lock_guard lk(mu_);
  return headers_;
}

namespace {
// Decodes a URL form component: + becomes a space and %XX becomes that byte. A % without two hex
// digits after it is kept as it is, so "a%2" stays "a%2" while "a%20b" becomes "a b".
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

// Splits the text after the first ? on &, then each part at its first =. A part without = maps to
// an empty value, and a repeated key keeps its last value. For example, "/s?a=1&b&a=x%2By" gives a
// = "x+y" and b = "".
std::map<std::string, std::string> Conn::Query() const {
  std::map<std::string, std::string> q;
  auto t = Target();
  auto qm = t.find('?');
  if (qm == std::string::npos) return q;
  std::string_view rest(t);
  rest.remove_prefix(qm + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    auto eq = part.find('=');
    q[Unescape(part.substr(0, eq))] = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return q;
}

int Conn::HandshakeStatus() const {
  std::lock_guard lk(mu_);
  return status_;
}

std::vector<Frame> Conn::Frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

size_t Conn::FrameCount() const {
  std::lock_guard lk(mu_);
  return frame_count_;
}

size_t Conn::Pings() const {
  std::lock_guard lk(mu_);
  return pings_;
}

std::optional<int> Conn::ReceivedCloseCode() const {
  std::lock_guard lk(mu_);
  return close_code_;
}

bool Conn::Finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

// Counts every frame since the connection opened, not just those that arrive after the call.
bool Conn::WaitFrames(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return frame_count_ >= n; });
}

bool Conn::WaitPings(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return pings_ >= n; });
}

bool Conn::WaitFinished(std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return finished_; });
}

// Posts to the io thread so all queue work happens there, and can be called from the test thread.
// The copied impl_ keeps the Impl alive until the task runs.
void Conn::SendText(std::string text) {
  auto impl = impl_;
  net::post(server_->impl_->ioc, [impl, text = std::move(text)]() mutable {
    impl->Enqueue({Impl::Op::kText, std::move(text), 0});
  });
}

void Conn::SendBinary(std::string data) {
  auto impl = impl_;
  net::post(server_->impl_->ioc, [impl, data = std::move(data)]() mutable {
    impl->Enqueue({Impl::Op::kBinary, std::move(data), 0});
  });
}

// The close is queued behind earlier sends, so those go out first.
void Conn::Close(uint16_t code) {
  auto impl = impl_;
  net::post(server_->impl_->ioc, [impl, code] { impl->Enqueue({Impl::Op::kClose, {}, code}); });
}

void Conn::Drop() {
  auto impl = impl_;
  net::post(server_->impl_->ioc, [impl] { impl->Enqueue({Impl::Op::kDrop, {}, 0}); });
}

namespace {
// Each completed accept creates and starts a Conn, then posts the next accept. An error, as when
// the destructor closes the acceptor, ends the chain.
void Accept(Server::Impl* si, Server* server, const std::function<ConnPtr(tcp::socket)>& make) {
  si->acceptor.async_accept([si, server, make](beast::error_code ec, tcp::socket sock) {
    if (ec) return;  // acceptor closed
    auto c = make(std::move(sock));
    c->impl_->Start();
    Accept(si, server, make);
  });
}
}  // namespace

Expected<std::unique_ptr<Server>> Server::Start(const Options& opts) {
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  s->record_frames_ = opts.record_frames;
  auto& si = *s->impl_;
  beast::error_code ec;
  // Certificate and key load before listening, so a bad file fails Start without opening a port.
  si.ctx.use_certificate_chain_file(opts.cert_file, ec);
  if (ec) return Fail(Errorf("load certificate: %s", ec.message()));
  si.ctx.use_private_key_file(opts.key_file, ssl::context::pem, ec);
  if (ec) return Fail(Errorf("load key: %s", ec.message()));
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(opts.port));
  si.acceptor.open(ep.protocol(), ec);
  if (!ec) si.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) si.acceptor.bind(ep, ec);
  if (!ec) si.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen: %s", ec.message()));
  s->port_ = si.acceptor.local_endpoint().port();
  Server* raw = s.get();
  // Runs on the io thread. The index is the Conn's position in conns_, and appending under mu_
  // with a notify lets WaitConn see it.
  Accept(&si, raw, [raw](tcp::socket sock) {
    std::lock_guard lk(raw->mu_);
    auto c = std::make_shared<Conn>(raw, static_cast<int>(raw->conns_.size()));
    c->impl_ = std::make_shared<Conn::Impl>(c.get(), std::move(sock), raw->impl_->ctx);
    raw->conns_.push_back(c);
    raw->cv_.notify_all();
    return c;
  });
  // The io thread starts only once everything has succeeded, so a failed Start returns before any
  // thread exists.
  si.thread = std::thread([&si] { si.ioc.run(); });
  return s;
}

// Closing the acceptor and every socket on the io thread lets each pending handler complete. With
// the work guard reset, run() returns once they have, so the join ends.
Server::~Server() {
  std::vector<ConnPtr> conns;
  {
    std::lock_guard lk(mu_);
    conns = conns_;
  }
  net::post(impl_->ioc, [this, conns] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& c : conns)
      if (c->impl_) c->impl_->Kill();
  });
  impl_->work.reset();
  // A server that failed to listen never started its thread.
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    std::lock_guard lk(mu_);
    // Conns are released only after the join, so no handler is still using one as it goes.
    conns_.clear();
  }
  conns.clear();
  impl_.reset();
}

std::string Server::BaseURL() const { return "wss://localhost:" + std::to_string(port_); }

void Server::QueueHandshake(int behaviour) {
  std::lock_guard lk(mu_);
  handshakes_.push_back(behaviour);
}

// An empty queue means accept (0).
int Server::NextHandshake() {
  std::lock_guard lk(mu_);
  if (handshakes_.empty()) return 0;
  int b = handshakes_.front();
  handshakes_.pop_front();
  return b;
}

void Server::SetOnConnect(ConnectFn fn) {
  std::lock_guard lk(mu_);
  on_connect_ = std::move(fn);
}

void Server::SetOnFrame(FrameFn fn) {
  std::lock_guard lk(mu_);
  on_frame_ = std::move(fn);
}

// Copies the callback under mu_ and calls it without the lock, so the callback may call Server
// methods that take mu_.
void Server::CallConnect(Conn& c) {
  ConnectFn fn;
  {
    std::lock_guard lk(mu_);
    fn = on_connect_;
  }
  if (fn) fn(c);
}

void Server::CallFrame(Conn& c, const Frame& f) {
  FrameFn fn;
  {
    std::lock_guard lk(mu_);
    fn = on_frame_;
  }
  if (fn) fn(c, f);
}

std::vector<ConnPtr> Server::Conns() const {
  std::lock_guard lk(mu_);
  return conns_;
}

// i counts from 0 in accept order. Returns nullptr if fewer than i + 1 connections arrive within
// the bound.
ConnPtr Server::WaitConn(size_t i, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, bound, [&] { return conns_.size() > i; })) return nullptr;
  return conns_[i];
}

}  // namespace cw::wsstub
