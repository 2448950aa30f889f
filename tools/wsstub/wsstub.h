#pragma once
// A scriptable TLS WebSocket server on 127.0.0.1 standing in for the realtime transcription
// service in tests and benchmarks. It records what each connection sent (request target,
// headers, frames, pings, close code) and lets the test answer with frames, close codes,
// dropped connections, refused or stalled handshakes.
//
// Callbacks run on the server's I/O thread and must not block; Conn methods may be called
// from any thread (each Conn's mu_ guards its record).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace cw::wsstub {

// A self-signed certificate (usable as its own CA) with the given subjectAltName, made
// with the openssl command in dir.
struct TestCert {
  std::string cert_file;
  std::string key_file;
};
Expected<TestCert> MakeTestCert(const std::string& dir, const std::string& san = "DNS:localhost,IP:127.0.0.1",
                                const std::string& cn = "localhost");

struct Frame {
  bool binary = false;
  std::string data;
};

class Server;

class Conn {
 public:
  int Index() const { return index_; }
  std::string Target() const;
  // Request headers, names in lower case.
  std::map<std::string, std::string> Headers() const;
  // The query parameters of the target (decoded).
  std::map<std::string, std::string> Query() const;
  int HandshakeStatus() const;  // 101 when upgraded
  std::vector<Frame> Frames() const;
  size_t FrameCount() const;
  size_t Pings() const;
  std::optional<int> ReceivedCloseCode() const;
  bool Finished() const;  // the connection has ended

  bool WaitFrames(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool WaitPings(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool WaitFinished(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  void SendText(std::string text);
  void SendBinary(std::string data);
  // Sends a close frame with this code; the connection ends once the peer answers.
  void Close(uint16_t code);
  // Ends the connection at once, without a close frame.
  void Drop();

  struct Impl;
  Conn(Server* server, int index);
  ~Conn();
  std::shared_ptr<Impl> impl_;  // internal: set before the connection is published

 private:
  friend class Server;
  friend struct Impl;
  void Notify() const { cv_.notify_all(); }

  Server* server_;
  int index_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string target_;
  std::map<std::string, std::string> headers_;
  int status_ = 0;
  std::vector<Frame> frames_;
  size_t frame_count_ = 0;
  size_t pings_ = 0;
  std::optional<int> close_code_;
  bool finished_ = false;
};

using ConnPtr = std::shared_ptr<Conn>;

class Server {
 public:
  struct Options {
    std::string cert_file;
    std::string key_file;
    // Off for load tests: frames are only counted.
    bool record_frames = true;
    // 0 lets the system choose; a fixed port serves builds whose service hosts are compiled in.
    int port = 0;
  };
  static Expected<std::unique_ptr<Server>> Start(const Options& opts);
  ~Server();

  int Port() const { return port_; }
  // "wss://localhost:PORT"
  std::string BaseURL() const;

  // Handshake behaviour for the next connections, in order; afterwards connections are accepted.
  // 0 accepts, a status such as 401 refuses with it, kStall never answers the upgrade request.
  static constexpr int kStall = -1;
  void QueueHandshake(int behaviour);

  using ConnectFn = std::function<void(Conn&)>;
  using FrameFn = std::function<void(Conn&, const Frame&)>;
  void SetOnConnect(ConnectFn fn);
  void SetOnFrame(FrameFn fn);

  std::vector<ConnPtr> Conns() const;
  // Waits for the i-th connection (0-based, refused ones included).
  ConnPtr WaitConn(size_t i, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  friend class Conn;
  friend struct Conn::Impl;
  Server() = default;
  int NextHandshake();
  void Added(const ConnPtr& c);
  void CallConnect(Conn& c);
  void CallFrame(Conn& c, const Frame& f);

  int port_ = 0;
  bool record_frames_ = true;
  mutable std::mutex mu_;  // guards conns_, handshakes_, on_connect_, on_frame_
  mutable std::condition_variable cv_;
  std::vector<ConnPtr> conns_;
  std::deque<int> handshakes_;
  ConnectFn on_connect_;
  FrameFn on_frame_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cw::wsstub
