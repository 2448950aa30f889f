#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. Each connection carries one
// request; a handler written by the test answers it, writing the body in chunks at its own
// pace (it may wait on a gate, sleep, cut the body or never answer).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cw::testing {

struct StubRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;                    // names in lower case
  std::vector<std::pair<std::string, std::string>> header_list;  // as sent
  std::string body;
};

// Writes one response. Status and headers go out with the first Write (or End).
class StubResponder {
 public:
  StubResponder(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  void Status(int code) { status_ = code; }
  void Header(std::string name, std::string value) { extra_.emplace_back(std::move(name), std::move(value)); }
  // Sends the headers now (chunked body follows).
  bool Begin();
  // One chunk of the body; false once the peer is gone.
  bool Write(std::string_view piece);
  // "data: <payload>\n\n" as one chunk.
  bool Event(std::string_view payload) { return Write("data: " + std::string(payload) + "\n\n"); }
  // Ends the chunked body properly.
  void End();
  // Closes the connection in the middle of the body (no terminating chunk).
  void Cut() { cut_ = true; }
  // Waits until the peer closes the connection or the server stops.
  void Hang();
  // True when the peer has closed its side (checked without waiting).
  bool PeerClosed();
  std::chrono::steady_clock::time_point last_write() const { return last_write_; }
  bool ended() const { return ended_ || cut_; }

 private:
  bool SendAll(std::string_view s);
  int fd_;
  const std::atomic<bool>& stopping_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> extra_;
  bool begun_ = false, ended_ = false, cut_ = false;
  std::chrono::steady_clock::time_point last_write_{};
};

using StubHandler = std::function<void(const StubRequest&, StubResponder&)>;

class SseStubServer {
 public:
  // port 0 lets the system choose; a fixed port serves builds whose service hosts are compiled in.
  explicit SseStubServer(StubHandler handler = nullptr, int port = 0);
  ~SseStubServer();
  SseStubServer(const SseStubServer&) = delete;
  SseStubServer& operator=(const SseStubServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string URL() const;
  void SetHandler(StubHandler h);
  std::vector<StubRequest> Requests();
  // Waits (bounded) until n requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5));
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards handler_, requests_, conns_, conn_fds_
  std::condition_variable cv_;
  StubHandler handler_;
  std::vector<StubRequest> requests_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
  std::thread acceptor_;
};

// A latch the test opens to let a paced handler continue.
class Gate {
 public:
  void Open() {
    // Notified under the lock: a waiter may destroy the gate as soon as it sees it open.
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False after the bound.
  bool Wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace cw::testing
