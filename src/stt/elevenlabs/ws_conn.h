#pragma once
// A WebSocket-over-TLS client connection with blocking calls and deadlines, built on one
// private, named I/O thread per connection: the only thread a connection holds. Incoming
// messages are read either by blocking Read calls or, after StartReceiving, by the I/O
// thread itself, which hands each one to a callback. One reader and one writer may call at
// the same time (the caller serialises writes); Shutdown may be called from any thread. The
// keep-alive ping runs on the I/O thread itself, between the caller's writes. The host name
// is looked up on a short pool task, so no resolver thread stays behind.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace cw::stt::elevenlabs {

struct TlsOptions {
  // When non-empty, this CA file is trusted in addition to the system store.
  std::string extra_ca_file;
};

// The shared TLS client configuration: peer verification with host name, always on.
class TlsContext;
Expected<std::shared_ptr<TlsContext>> MakeTlsContext(const TlsOptions& opts);

// A close frame received from the peer.
struct CloseFrameError : ErrorNode {
  CloseFrameError(int c, std::string reason);
  int code;
};

// The deadline of a call passed.
const Error& ErrTimeout();  // "i/o timeout"

struct DialParams {
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  Duration handshake_timeout = std::chrono::seconds(10);
  size_t max_message_bytes = 1 << 20;
  std::string io_thread_name = "ws-io";  // at most 15 characters are kept
};

class WsConnection {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  // Connects, completes TLS and the WebSocket handshake. *http_status receives the
  // handshake response status (0 when none). Deadline and ctx are watched through clock.
  static Expected<std::shared_ptr<WsConnection>> Dial(const DialParams& p, const std::shared_ptr<TlsContext>& tls,
                                                      Clock& clock, const ContextPtr& ctx, int* http_status);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The read deadline is watched through the clock; after it passes the connection is dead.
  Expected<Message> Read(Duration timeout);
  // Reads every incoming message on the I/O thread and hands it to on_message, until the
  // connection ends; then on_end gets why (a close frame, a read deadline, a dropped socket).
  // Each read's deadline is watched through the clock. The callbacks run on the I/O thread:
  // they must not block, nor wait for a call of this connection (Write, Close, Shutdown).
  // Not together with Read.
  void StartReceiving(Duration read_timeout, std::function<void(Message)> on_message,
                      std::function<void(const Error&)> on_end);
  // Write deadlines are real time.
  Error WriteText(std::string_view data, Duration timeout);
  Error CloseFrame(uint16_t code, Duration timeout);
  // Sends a ping every interval (timed by the clock given to Dial) while should_ping says
  // so, on the I/O thread; no thread waits for it. A failed ping (write deadline timeout
  // drops the connection, as for any write) is reported to on_failure on the I/O thread.
  // Ends with Shutdown. should_ping runs on the clock's timer thread and must not block.
  void StartKeepAlive(Duration interval, Duration timeout, std::function<bool()> should_ping,
                      std::function<void(const Error&)> on_failure);
  // Drops the connection (no close frame) and joins the I/O thread. Idempotent.
  void Shutdown();

  class Impl;

 private:
  explicit WsConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace cw::stt::elevenlabs
