/*
 * Runs one TLS WebSocket client connection on its own I/O thread. Every socket operation is posted
 * to that thread: Dial, Read, WriteText and CloseFrame block the caller on a promise until it
 * completes, while the receive chain and keep-alive pings deliver results through callbacks that
 * run on the thread. Deadlines and context cancellation never cancel an operation directly; they
 * close the socket, the pending operation fails, and a flag set by the deadline turns that failure
 * into a timeout. Dial resolves the host on a pool task before the connect, TLS and upgrade steps,
 * and returns a connection only once the upgrade succeeds.
 */
#include "stt/elevenlabs/ws_conn.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/gofmt.h"
#include "base/pool.h"
#include "base/thread_name.h"

namespace cw::stt::elevenlabs {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Holds one client context; connections take it by shared_ptr, so one context can serve several of
// them.
class TlsContext {
 public:
  ssl::context ctx{ssl::context::tls_client};
};

// The system trust store is always loaded, an extra CA file is added when one is named, peer
// verification is required and nothing below TLS 1.2 is negotiated. Any load failure returns an
// error instead of a context lacking its anchors.
Expected<std::shared_ptr<TlsContext>> MakeTlsContext(const TlsOptions& opts) {
  auto t = std::make_shared<TlsContext>();
  boost::system::error_code ec;
  t->ctx.set_default_verify_paths(ec);
  if (ec) return Fail(Errorf("failed to load the system trust store: %s", ec.message()));
  if (!opts.extra_ca_file.empty()) {
    t->ctx.load_verify_file(opts.extra_ca_file, ec);
    if (ec) return Fail(Errorf("failed to load CA file %s: %s", opts.extra_ca_file, ec.message()));
  }
  t->ctx.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(t->ctx.native_handle(), TLS1_2_VERSION);
  return t;
}

CloseFrameError::CloseFrameError(int c, std::string reason)
    : ErrorNode(reason.empty() ? Sprintf("websocket: close %d", c) : Sprintf("websocket: close %d: %s", c, reason)),
      code(c) {}

// One static error value is returned for every timeout.
const Error& ErrTimeout() {
  static const Error e = NewError("i/o timeout");
  return e;
}

namespace {

// The result of any posted operation; fields an operation does not report stay at their zero
// values.
struct OpResult {
  beast::error_code ec;
  bool timed_out = false;
  bool binary = false;
  std::string data;
  int close_code = 0;
  std::string close_reason;
  int http_status = 0;
};

using Done = std::function<void(OpResult)>;

// prom is set once by the operation's completion; timed_out is set by whichever deadline fires, so
// a later failure can be reported as a timeout.
struct OpState {
  std::promise<OpResult> prom;
  std::atomic<bool> timed_out{false};
};

// The order matters: a failure after a deadline fired is a timeout even when the socket close
// surfaced as another error, and only an unforced closed error carries the peer's close code and
// reason.
Error ToError(const OpResult& r) {
  if (!r.ec) return {};
  if (r.timed_out) return ErrTimeout();
  if (r.ec == websocket::error::closed) return MakeError<CloseFrameError>(r.close_code, r.close_reason);
  return NewError(r.ec.message());
}

}  // namespace

// All members but mu_/stopped_ are touched only on the I/O thread; mu_ guards stopped_ and
// orders posting against Shutdown.
class WsConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // tls_ is declared before ws_, so the context exists when ws_ is built from it. The work guard
  // keeps ioc_.run() from returning while idle, so the thread lives until Shutdown resets the
  // guard.
  Impl(std::shared_ptr<TlsContext> tls, Clock& clock, std::string thread_name)
      : tls_(std::move(tls)), clock_(clock), work_(net::make_work_guard(ioc_)), ws_(ioc_, tls_->ctx) {
    thread_ = std::thread([this, name = std::move(thread_name)] {
      SetCurrentThreadName(name);
      ioc_.run();
    });
  }
  ~Impl() { Shutdown(); }

  // Runs start on the I/O thread and waits for its completion. clock_deadline is watched
  // through the injected clock, real_deadline by an I/O timer; either drops the socket.
  OpResult Run(std::function<void(Done)> start, Duration clock_deadline, Duration real_deadline,
               const ContextPtr& ctx = nullptr) {
    auto st = std::make_shared<OpState>();
    auto fut = st->prom.get_future();
    {
      // Checking stopped_ and posting under one lock means nothing is posted after Shutdown has
      // begun; a stopped connection fails at once with not_connected.
      std::lock_guard lk(mu_);
      if (stopped_) {
        OpResult r;
        r.ec = net::error::not_connected;
        return r;
      }
      net::post(ioc_, [this, st, start = std::move(start), real_deadline]() {
        std::shared_ptr<net::steady_timer> timer;
        // The real deadline is an I/O timer on the same thread; its completion handler cancels it,
        // and a cancelled wait returns without aborting.
        if (real_deadline > Duration::zero()) {
          timer = std::make_shared<net::steady_timer>(ioc_, real_deadline);
          timer->async_wait([this, st](beast::error_code ec) {
            if (ec) return;
            st->timed_out = true;
            AbortNow();
          });
        }
        start([st, timer](OpResult r) {
          if (timer) timer->cancel();
          st->prom.set_value(std::move(r));
        });
      });
    }
    std::unique_ptr<Timer> t;
    if (clock_deadline > Duration::zero()) {
      // The clock deadline fires on the clock's side, so it only posts an abort. The weak pointer
      // makes a late tick after the Impl is gone do nothing.
      t = clock_.AfterFunc(clock_deadline, [w = weak_from_this(), st] {
        st->timed_out = true;
        if (auto s = w.lock()) s->Abort();
      });
    }
    uint64_t hook = 0;
    if (ctx) {
      hook = ctx->OnDone([w = weak_from_this()] {
        if (auto s = w.lock()) s->Abort();
      });
    }
    // Blocks the caller until the completion runs, which closing the socket always forces.
    OpResult r = fut.get();
    if (t) t->Stop();
    if (ctx) ctx->RemoveOnDone(hook);
    // A success that raced a deadline stays a success; the flag only relabels failures.
    if (r.ec && st->timed_out) r.timed_out = true;
    return r;
  }

  // Closing is posted so the socket is touched only on the I/O thread.
  void Abort() {
    net::post(ioc_, [this] { AbortNow(); });
  }

  // Runs once; later calls return at once. The keep-alive timer is taken out under mu_ but stopped
  // after it is released, since its tick locks mu_ to re-arm. Resetting the work guard lets run()
  // return after the posted abort and any failing handlers finish, and then the thread is joined.
  void Shutdown() {
    std::unique_ptr<Timer> keepalive;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      keepalive = std::move(keepalive_timer_);
      net::post(ioc_, [this] { AbortNow(); });
    }
    if (keepalive) keepalive->Stop();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // should_ping is asked on every tick, and the ticker keeps re-arming whether or not it pings;
  // on_failure gets any ping error.
  struct KeepAlive {
    Duration interval, timeout;
    std::function<bool()> should_ping;
    std::function<void(const Error&)> on_failure;
  };

  // Arms the next keep-alive tick on the clock; nothing once stopped.
  void ScheduleKeepAlive(std::shared_ptr<KeepAlive> ka) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    // Each tick re-arms the next one, replacing keepalive_timer_; the chain ends once stopped_ is
    // set or the Impl is gone.
    keepalive_timer_ = clock_.AfterFunc(ka->interval, [w = weak_from_this(), ka] {
      auto self = w.lock();
      if (!self) return;
      if (ka->should_ping()) self->PostPing(ka);
      self->ScheduleKeepAlive(ka);
    });
  }

  // Sends one ping from the I/O thread, unless the previous one is still on its way.
  void PostPing(const std::shared_ptr<KeepAlive>& ka) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    net::post(ioc_, [this, ka] {
      // ping_in_flight_ is read and written only on the I/O thread, so it needs no lock. A ping
      // whose write does not finish within ka->timeout closes the socket and reaches on_failure as
      // a timeout.
      if (ping_in_flight_) return;
      ping_in_flight_ = true;
      auto timer = std::make_shared<net::steady_timer>(ioc_, ka->timeout);
      auto timed_out = std::make_shared<bool>(false);
      timer->async_wait([this, timed_out](beast::error_code ec) {
        if (ec) return;
        *timed_out = true;
        AbortNow();
      });
      StartPing([this, ka, timer, timed_out](OpResult r) {
        timer->cancel();
        ping_in_flight_ = false;
        r.timed_out = r.ec && *timed_out;
        if (auto err = ToError(r)) ka->on_failure(err);
      });
    });
  }

  void StartDial(const DialParams& p, tcp::resolver::results_type rs, Done done) {
    auto res = std::make_shared<websocket::response_type>();
    {
      // The steps run in order: connect, server name, certificate check, TLS handshake, request
      // headers, message cap, upgrade. res is shared so the upgrade can fill it and the status can
      // be read from it afterwards, and any step's error ends the chain through done.
      beast::get_lowest_layer(ws_).async_connect(rs, [this, p, done, res](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return Finish(done, ec);
        boost::system::error_code aec;
        net::ip::make_address(p.host, aec);
        // Server name indication is for names only, never for address literals.
        if (aec && !SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), p.host.c_str()))
          return Finish(done, beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
        // The peer certificate must match p.host.
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(p.host));
        ws_.next_layer().async_handshake(ssl::stream_base::client, [this, p, done, res](beast::error_code ec) {
          if (ec) return Finish(done, ec);
          auto headers = p.headers;
          // Headers from p.headers are set after the user agent, and set replaces, so a User-Agent
          // entry there overrides the default.
          ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            req.set(http::field::user_agent, "Cuewise");
            for (auto& [k, v] : headers) req.set(k, v);
          }));
          // A read of a message larger than this fails instead of growing the buffer.
          ws_.read_message_max(p.max_message_bytes);
          ws_.async_handshake(*res, p.host_header, p.target, [done, res](beast::error_code ec) {
            OpResult r;
            r.ec = ec;
            // A status exists only when the peer answered the upgrade request.
            if (!ec) r.http_status = res->result_int();
            else if (ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category())
              r.http_status = res->result_int();
            done(std::move(r));
          });
        });
      });
    }
  }

  struct Receiver {
    Duration timeout;
    std::function<void(Message)> on_message;
    std::function<void(const Error&)> on_end;
  };

  // One read of the receive chain, on the I/O thread; the next one starts once the message
  // has been handed over.
  void ReceiveNext(const std::shared_ptr<Receiver>& rx) {
    auto st = std::make_shared<OpState>();
    std::unique_ptr<Timer> deadline;
    {
      std::lock_guard lk(mu_);
      if (!stopped_ && rx->timeout > Duration::zero()) {
        deadline = clock_.AfterFunc(rx->timeout, [w = weak_from_this(), st] {
          st->timed_out = true;
          if (auto s = w.lock()) s->Abort();
        });
      }
    }
    // The deadline is moved into a shared_ptr because the completion is stored in a std::function,
    // which requires a copyable callable.
    auto held = std::make_shared<std::unique_ptr<Timer>>(std::move(deadline));
    StartRead([this, rx, st, held](OpResult r) {
      if (*held) (*held)->Stop();
      if (r.ec) {
        if (st->timed_out) r.timed_out = true;
        Error err = ToError(r);
        rx->on_end(err);
        return;
      }
      rx->on_message(Message{r.binary, std::move(r.data)});
      ReceiveNext(rx);
    });
  }

  void StartReceiving(std::shared_ptr<Receiver> rx) {
    std::lock_guard lk(mu_);
    // On a stopped connection on_end runs at once, on the caller's thread.
    if (stopped_) {
      rx->on_end(NewError(net::error::make_error_code(net::error::not_connected).message()));
      return;
    }
    net::post(ioc_, [this, rx] { ReceiveNext(rx); });
  }

  void StartRead(Done done) {
    ws_.async_read(rbuf_, [this, done](beast::error_code ec, size_t) {
      OpResult r;
      r.ec = ec;
      if (!ec) {
        // got_text tells text frames from binary ones. After every read the buffer is emptied, so
        // each message starts from an empty buffer.
        r.binary = !ws_.got_text();
        r.data = beast::buffers_to_string(rbuf_.data());
      } else if (ec == websocket::error::closed) {
        // On a close frame the peer's code and reason are kept for CloseFrameError.
        r.close_code = ws_.reason().code;
        r.close_reason = std::string(ws_.reason().reason.c_str());
      }
      rbuf_.consume(rbuf_.size());
      done(std::move(r));
    });
  }

  // data is only a view; WriteText waits for the completion, so the caller's buffer outlives the
  // write. Every frame goes out as text.
  void StartWrite(std::string_view data, Done done) {
    ws_.text(true);
    ws_.async_write(net::buffer(data.data(), data.size()), [done](beast::error_code ec, size_t) {
      OpResult r;
      r.ec = ec;
      done(std::move(r));
    });
  }

  void StartPing(Done done) {
    // The ping carries an empty payload.
    ws_.async_ping({}, [done](beast::error_code ec) {
      OpResult r;
      r.ec = ec;
      done(std::move(r));
    });
  }

  void StartClose(uint16_t code, Done done) {
    ws_.async_close(websocket::close_reason(code), [done](beast::error_code ec) {
      OpResult r;
      r.ec = ec;
      done(std::move(r));
    });
  }

 private:
  static void Finish(const Done& done, beast::error_code ec) {
    OpResult r;
    r.ec = ec;
    done(std::move(r));
  }
  // Closing the lowest-layer socket makes every pending operation on the stream complete with an
  // error; the close error itself is ignored.
  void AbortNow() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::shared_ptr<TlsContext> tls_;
  Clock& clock_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer rbuf_;
  bool ping_in_flight_ = false;  // I/O thread only
  std::thread thread_;
  std::mutex mu_;
  bool stopped_ = false;
  // Replaced on every keep-alive tick.
  std::unique_ptr<Timer> keepalive_timer_;  // guarded by mu_
};

namespace {

// Looks the host up on a pool task: asio's own asynchronous lookup keeps a thread per
// connection alive for good. The wait ends early when ctx ends or the handshake deadline
// passes (the lookup then finishes on its own and is dropped).
Expected<tcp::resolver::results_type> Resolve(const DialParams& p, const ContextPtr& ctx) {
  // The state is shared with the lookup task, so the task can finish and write into it after
  // Resolve has stopped waiting.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type rs;
  };
  auto st = std::make_shared<State>();
  auto lookup = [st, host = p.host, port = p.port] {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    auto rs = resolver.resolve(host, port, ec);
    std::lock_guard lk(st->mu);
    st->ec = ec;
    st->rs = std::move(rs);
    st->done = true;
    st->cv.notify_all();
  };
  boost::system::error_code aec;
  net::ip::make_address(p.host, aec);
  // An address literal needs no lookup service: resolve it right here.
  if (!aec || !SharedPool().Submit(std::function<void()>(lookup))) lookup();
  uint64_t hook = 0;
  if (ctx) {
    hook = ctx->OnDone([st] {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    });
  }
  std::unique_lock lk(st->mu);
  // Resolution has its own handshake_timeout budget, separate from the one the dial itself gets.
  // It also ends when ctx is done; the trailing check tells a finished lookup from a wake for
  // another reason.
  bool done = st->cv.wait_for(lk, p.handshake_timeout, [&] { return st->done || (ctx && ctx->Done()); }) && st->done;
  // The lock is dropped while removing the hook because the hook's callback takes st->mu; it is
  // taken again before st is read.
  lk.unlock();
  if (ctx) ctx->RemoveOnDone(hook);
  lk.lock();
  if (!done) {
    // Cancellation is reported before a time-out when both apply.
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    return Fail(Errorf("handshake timed out after %v", p.handshake_timeout));
  }
  if (st->ec) return Fail(NewError(st->ec.message()));
  return st->rs;
}

}  // namespace

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Shuts the I/O thread down; a second Shutdown from a caller is harmless.
WsConnection::~WsConnection() { impl_->Shutdown(); }

Expected<std::shared_ptr<WsConnection>> WsConnection::Dial(const DialParams& p, const std::shared_ptr<TlsContext>& tls,
                                                           Clock& clock, const ContextPtr& ctx, int* http_status) {
  *http_status = 0;
  auto rs = Resolve(p, ctx);
  if (!rs) return Fail(rs.error());
  auto impl = std::make_shared<Impl>(tls, clock, p.io_thread_name);
  Impl* raw = impl.get();
  // The dial is bounded by the clock deadline only and can also be aborted through ctx.
  OpResult r = impl->Run([raw, p, rs = std::move(*rs)](Done done) { raw->StartDial(p, rs, std::move(done)); },
                         p.handshake_timeout, Duration::zero(), ctx);
  *http_status = r.http_status;
  if (r.ec) {
    // The I/O thread is joined before any error is returned. The time-out check comes first, then
    // cancellation, then a refused upgrade with its HTTP status, then any other failure.
    impl->Shutdown();
    if (r.timed_out) return Fail(Errorf("handshake timed out after %v", p.handshake_timeout));
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    if (r.ec == websocket::error::upgrade_declined) return Fail(Errorf("bad handshake (HTTP %d)", r.http_status));
    return Fail(NewError(r.ec.message()));
  }
  // The constructor is private, so make_shared cannot be used here.
  return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

Expected<WsConnection::Message> WsConnection::Read(Duration timeout) {
  Impl* raw = impl_.get();
  // Blocks the caller for one message, with timeout read through the injected clock.
  OpResult r = impl_->Run([raw](Done done) { raw->StartRead(std::move(done)); }, timeout, Duration::zero());
  if (auto err = ToError(r)) return Fail(err);
  return Message{r.binary, std::move(r.data)};
}

void WsConnection::StartReceiving(Duration read_timeout, std::function<void(Message)> on_message,
                                  std::function<void(const Error&)> on_end) {
  impl_->StartReceiving(
      std::make_shared<Impl::Receiver>(Impl::Receiver{read_timeout, std::move(on_message), std::move(on_end)}));
}

Error WsConnection::WriteText(std::string_view data, Duration timeout) {
  Impl* raw = impl_.get();
  // Writes and close frames are bounded by an I/O timer, not by the injected clock.
  return ToError(
      impl_->Run([raw, data](Done done) { raw->StartWrite(data, std::move(done)); }, Duration::zero(), timeout));
}

Error WsConnection::CloseFrame(uint16_t code, Duration timeout) {
  Impl* raw = impl_.get();
  return ToError(
      impl_->Run([raw, code](Done done) { raw->StartClose(code, std::move(done)); }, Duration::zero(), timeout));
}

void WsConnection::StartKeepAlive(Duration interval, Duration timeout, std::function<bool()> should_ping,
                                  std::function<void(const Error&)> on_failure) {
  // Starts the ticker; the first tick comes one interval after this call.
  impl_->ScheduleKeepAlive(std::make_shared<Impl::KeepAlive>(
      Impl::KeepAlive{interval, timeout, std::move(should_ping), std::move(on_failure)}));
}

void WsConnection::Shutdown() { impl_->Shutdown(); }

}  // namespace cw::stt::elevenlabs
