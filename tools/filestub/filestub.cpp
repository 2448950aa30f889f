/*
 * Runs a one-request-per-connection HTTP server on the loopback address that answers each request
 * from a path-to-file map the test fills. The constructor binds and starts an accept thread, and
 * each accepted socket gets its own thread running Serve. Serve reads the request head, logs
 * method, path and User-Agent, then answers from files_ or with a 404. The mutex mu_ covers the
 * file map, the request log and the connection lists, and cv_ wakes WaitForRequests whenever a
 * request is logged. Stop closes the listener to end the accept loop, then shuts every open
 * connection and joins its thread.
 */
#include "filestub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cw::testing {

namespace {

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of SIGPIPE. Returns false on any error other than EINTR, or
// when send writes zero bytes.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Codes not listed get the generic phrase "Status"; the status line still carries the numeric
// code.
const char* Reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

FileServer::FileServer(int port) {
  // On any failure listen_fd_ stays -1 and no thread starts, so ok() reports false and Stop has
  // nothing to join.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  // getsockname reads back the port actually bound, which differs from the argument when port is
  // 0.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  // The thread captures this, so the object must stay where it is; copying is deleted in the
  // header.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FileServer::~FileServer() { Stop(); }

std::string FileServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FileServer::Put(const std::string& path, File f) {
  std::lock_guard lk(mu_);
  files_[path] = std::move(f);
}

void FileServer::Remove(const std::string& path) {
  std::lock_guard lk(mu_);
  files_.erase(path);
}

std::vector<FileRequest> FileServer::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FileServer::WaitForRequests(const std::string& path, size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  // Counts every logged request whose path matches exactly, query string included, on each
  // wake-up. Requests made before the call count too, so n is a running total. Returns false if
  // the bound passes first.
  return cv_.wait_for(lk, bound, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const FileRequest& r) { return r.path == path; })) >= n;
  });
}

void FileServer::Stop() {
  // exchange makes a second call return at once, as when the destructor runs after a test already
  // called Stop. The shutdown is what makes the blocked accept4 fail, which ends AcceptLoop so the
  // join can return.
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  // Closed only after the join, so the accept thread never uses a closed descriptor number.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    // Shutting each open connection wakes Serve threads blocked in recv or in the stall loop. The
    // threads are swapped out under the lock and joined outside it, because each Serve takes mu_
    // before it exits.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

void FileServer::AcceptLoop() {
  for (;;) {
    // Any accept error other than EINTR ends the loop; this is how Stop's shutdown ends it.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lk(mu_);
    // Checked under mu_ so no connection is added after Stop has swapped conns_ out; a late socket
    // is closed instead.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conn_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FileServer::Serve(int fd) {
  std::string in;
  char buf[4096];
  // Reads until the blank line that ends the head, or until 64 KiB have arrived; a request body is
  // not read.
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  FileRequest req;
  // The path is the text between the first two spaces, so "GET /a?x=1 HTTP/1.1" gives "/a?x=1".
  size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    req.method = in.substr(0, sp1);
    req.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  // Walks the header lines after the request line. It stops at the empty line (next == pos + 2) or
  // when no further CRLF exists.
  size_t pos = in.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = in.find("\r\n", pos + 2);
    if (next == std::string::npos || next == pos + 2) break;
    std::string line = in.substr(pos + 2, next - pos - 2);
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("user-agent:")) {
      // 11 is the length of "user-agent:". The line in its original case is sliced, so the value
      // keeps its case, and leading spaces are then removed.
      std::string v = line.substr(11);
      v.erase(0, v.find_first_not_of(' '));
      req.userAgent = v;
    }
    pos = next;
  }
  File f;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    // The request is logged before the lookup, so a 404 is still recorded and counted. The File is
    // copied out so the send happens without the lock.
    requests_.push_back(req);
    cv_.notify_all();
    auto it = files_.find(req.path);
    if (it != files_.end()) {
      f = it->second;
      found = true;
    }
  }
  if (!found) f = File{"not found\n", 404};
  std::string head = "HTTP/1.1 " + std::to_string(f.status) + " " + Reason(f.status) + "\r\n" +
                     "Content-Type: application/octet-stream\r\nConnection: close\r\n";
  if (f.chunked) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    char size[32];
    // The whole body goes in one chunk sized in hex; a 300-byte body gets "12c". An empty body
    // sends only the terminating zero chunk.
    std::snprintf(size, sizeof size, "%zx\r\n", f.body.size());
    std::string chunk = f.body.empty() ? "" : size + f.body + "\r\n";
    SendAll(fd, head + chunk + "0\r\n\r\n");
  } else if (f.stall) {
    head += "Content-Length: " + std::to_string(f.body.size()) + "\r\n\r\n";
    // Content-Length promises the full size, but only the first half is sent (11 bytes gives 5).
    // The client keeps waiting for the rest.
    SendAll(fd, head + f.body.substr(0, f.body.size() / 2));
    // Held until the client gives up or the server stops.
    while (!stopping_) {
      // Polls in 50 ms slices so Stop is noticed within about that time. A recv of zero or an
      // error means the peer left.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
    }
  } else {
    head += "Content-Length: " + std::to_string(f.body.size()) + "\r\n\r\n";
    SendAll(fd, head + f.body);
  }
  ::shutdown(fd, SHUT_WR);
  std::lock_guard lk(mu_);
  // Removed and closed under mu_, so Stop never shuts a descriptor number that has been closed and
  // reused.
  std::erase(conn_fds_, fd);
  ::close(fd);
}

}  // namespace cw::testing
