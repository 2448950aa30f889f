/*
 * Implements the blocking test WebSocket client on Boost.Beast with one io_context per client,
 * plus two one-shot HTTP helpers that connect to 127.0.0.1. Connect sets up the stream, and Send
 * and Read then use it from the caller's thread. Call matches requests to answers on top of
 * ReadJSON.
 */
#include "support/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/gofmt.h"
#include "base/json.h"

namespace cw::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class WsClient::Impl {
 public:
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
};

Expected<std::unique_ptr<WsClient>> WsClient::Connect(const Options& o) {
  auto c = std::unique_ptr<WsClient>(new WsClient());
  c->impl_ = std::make_unique<Impl>();
  auto& im = *c->impl_;
  try {
    tcp::resolver res(im.ioc);
    // The five-second limit covers connect and handshake. It is lifted after a successful
    // handshake, so later reads are bounded only by Read's own timeout.
    beast::get_lowest_layer(im.ws).expires_after(std::chrono::seconds(5));
    beast::get_lowest_layer(im.ws).connect(res.resolve(o.host, std::to_string(o.port)));
    std::string hostHeader = o.hostHeader.empty() ? o.host + ":" + std::to_string(o.port) : o.hostHeader;
    std::string origin = o.origin;
    // The decorator adds an Origin header to the handshake only when one was given.
    im.ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type resp;
    beast::error_code ec;
    im.ws.handshake(resp, hostHeader, o.target, ec);
    if (ec) return Fail(Errorf("handshake failed: %s", ec.message()));
    beast::get_lowest_layer(im.ws).expires_never();
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  return c;
}

WsClient::~WsClient() {
  if (!impl_) return;
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

Error WsClient::Send(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  if (ec) return NewError(ec.message());
  return {};
}

Expected<std::string> WsClient::Read(int timeout_ms) {
  auto& im = *impl_;
  // would_block marks the handler as not yet run. restart is needed because a previous run_for
  // left the context stopped.
  beast::error_code result = asio::error::would_block;
  im.ws.async_read(im.buf, [&](beast::error_code ec, size_t) { result = ec; });
  im.ioc.restart();
  im.ioc.run_for(std::chrono::milliseconds(timeout_ms));
  // On time-out the pending read is cancelled and the context is run until its handler finishes,
  // so the handler never fires later into this frame's result.
  if (result == asio::error::would_block) {
    beast::get_lowest_layer(im.ws).cancel();
    im.ioc.restart();
    im.ioc.run();
    return Fail(NewError("no message in time"));
  }
  if (result) return Fail(NewError(result.message()));
  std::string s = beast::buffers_to_string(im.buf.data());
  // Consuming the buffer keeps the next message from being appended to this one.
  im.buf.consume(im.buf.size());
  return s;
}

Expected<Json> WsClient::ReadJSON(int timeout_ms) {
  auto s = Read(timeout_ms);
  if (!s) return Fail(s.error());
  return Json::parse(*s);
}

Expected<Json> WsClient::Call(int id, const std::string& method, const Json& args) {
  if (auto e = Send(Json{{"id", id}, {"method", method}, {"args", args}}.dump())) return Fail(e);
  // Messages without this id, such as events, are read and dropped. Each read has its own
  // five-second bound, so the loop ends only on the answer or a read error.
  for (;;) {
    auto m = ReadJSON();
    if (!m) return m;
    if (m->contains("id") && (*m)["id"] == id) return m;
  }
}

Expected<std::pair<int, std::string>> HttpGet(int port, const std::string& target, const std::string& hostHeader) {
  try {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.expires_after(std::chrono::seconds(5));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, hostHeader.empty() ? "127.0.0.1:" + std::to_string(port) : hostHeader);
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    return std::make_pair(static_cast<int>(res.result_int()), res.body());
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}

Expected<int> UpgradeStatus(int port, const std::string& target, const std::string& hostHeader,
                            const std::string& origin) {
  try {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.expires_after(std::chrono::seconds(5));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, hostHeader);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    // A fixed key is sent and the accept value in the reply is not checked; only the status
    // matters.
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(s, req);
    beast::flat_buffer b;
    http::response_parser<http::empty_body> p;
    // skip marks the response as having no body, and only the header is read, so a 101 answer
    // returns at once.
    p.skip(true);
    http::read_header(s, b, p);
    return static_cast<int>(p.get().result_int());
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}

}  // namespace cw::testing
