#pragma once
// A small static file server on 127.0.0.1 for tests: serves bodies the test puts at paths
// (manifest, signature, archives), with a Content-Length or chunked, and can stall a body
// half way so cancellation can be seen. Each connection carries one request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cw::testing {

struct FileRequest {
  std::string method, path, userAgent;
};

class FileServer {
 public:
  // port 0 lets the system choose; a fixed port serves builds whose URLs are compiled in.
  explicit FileServer(int port = 0);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:PORT"

  struct File {
    std::string body;
    int status = 200;
    bool chunked = false;  // no Content-Length
    bool stall = false;    // send half the body, then hold the connection until the peer leaves
  };
  void Put(const std::string& path, File f);
  void Put(const std::string& path, std::string body) { Put(path, File{std::move(body)}); }
  void Remove(const std::string& path);

  std::vector<FileRequest> Requests();
  // Waits (bounded) until some request for path has arrived n times.
  bool WaitForRequests(const std::string& path, size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards files_, requests_, conns_, conn_fds_
  std::condition_variable cv_;
  std::map<std::string, File> files_;
  std::vector<FileRequest> requests_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
  std::thread acceptor_;
};

}  // namespace cw::testing
