/*
 * Runs an HTTP/1.1 server on loopback where each connection carries one request, and a handler
 * supplied by the test writes the response through StubResponder as a chunked stream. The
 * constructor binds, throwing on failure, and starts AcceptLoop, which polls the listening socket
 * every 50 ms so it can see stopping_. Each accepted socket gets a thread running Serve, which
 * parses the head and any Content-Length body and logs the request. Serve then copies the handler
 * under mu_, calls it without the lock, and ends the body if the handler did not. Stop ends the
 * accept loop, shuts every live connection and joins all threads; StubResponder reads the same
 * stopping_ flag so Hang returns.
 */
#include "sse_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace cw::testing {

namespace {
const char* Reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Trim(const std::string& s) {
  // Strips leading spaces and tabs, and trailing spaces, tabs and CR; an all-blank string becomes
  // empty.
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}
}  // namespace

// Retries partial sends. last_write_ is set only once the whole piece has gone out, so a handler
// can tell when its last complete write ended.
bool StubResponder::SendAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  last_write_ = std::chrono::steady_clock::now();
  return true;
}

// Runs once: the first Write, End or explicit Begin sends the status line and headers. Later calls
// return true without sending again.
bool StubResponder::Begin() {
  if (begun_) return true;
  begun_ = true;
  std::string h = "HTTP/1.1 " + std::to_string(status_) + " " + Reason(status_) + "\r\n";
  bool has_type = false;
  for (auto& [k, v] : extra_) {
    h += k + ": " + v + "\r\n";
    if (Lower(k) == "content-type") has_type = true;
  }
  // A handler's own Content-Type, matched in any case, replaces the text/event-stream default.
  // Chunked encoding and Connection: close are always added.
  if (!has_type) h += "Content-Type: text/event-stream\r\n";
  h += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  return SendAll(h);
}

bool StubResponder::Write(std::string_view piece) {
  if (!Begin()) return false;
  // An empty piece would encode as the zero-size terminating chunk, so only the headers are sent.
  if (piece.empty()) return true;
  char size[32];
  // The chunk size is in hex: a 26-byte piece is framed as "1a\r\n" + piece + "\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::string chunk = size;
  chunk.append(piece);
  chunk += "\r\n";
  return SendAll(chunk);
}

void StubResponder::End() {
  // After Cut no terminator is sent, so the client sees the body stop mid-stream when Serve closes
  // the socket.
  if (ended_ || cut_) return;
  Begin();
  SendAll("0\r\n\r\n");
  ended_ = true;
}

// Polls with a zero timeout. Hangup or error counts as closed and readable data does not. A peeked
// recv returning 0 means an orderly close, found without consuming any input.
bool StubResponder::PeerClosed() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Wakes every 20 ms to check the server's stopping_ flag. Incoming bytes are read and dropped, and
// end of stream or an error returns.
void StubResponder::Hang() {
  while (!stopping_.load()) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 20);
    if (r > 0) {
      char buf[256];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }
}

SseStubServer::SseStubServer(StubHandler handler, int port) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failure to create, bind or listen throws, where FileServer reports failure through ok()
  // instead.
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

SseStubServer::~SseStubServer() { Stop(); }

std::string SseStubServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void SseStubServer::SetHandler(StubHandler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

std::vector<StubRequest> SseStubServer::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

bool SseStubServer::WaitForRequests(size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return requests_.size() >= n; });
}

void SseStubServer::Stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

void SseStubServer::AcceptLoop() {
  // Polls with a 50 ms timeout instead of blocking in accept, so the loop rechecks stopping_ at
  // least that often.
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    // Checked under mu_ so no thread is added after Stop has swapped conns_ out.
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    conn_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void SseStubServer::Serve(int fd) {
  std::string in;
  char buf[16384];
  size_t head_end;
  // Reads until the blank line that ends the head, or until the peer stops sending; there is no
  // size limit.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  StubRequest req;
  // If the head never completed, no request is logged and the handler is not called; the socket is
  // just closed.
  if (head_end != std::string::npos) {
    std::string head = in.substr(0, head_end);
    size_t pos = head.find("\r\n");
    std::string line = head.substr(0, pos);
    // The path lies between the first and last spaces of the request line, so a path containing
    // spaces is kept whole.
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Each pass takes the text from the current CRLF to the next one, and lines without a colon
    // are skipped. header_list keeps names as sent, while headers holds lower-cased names, where a
    // repeated name keeps its last value.
    while (pos != std::string::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon), value = Trim(h.substr(colon + 1));
      req.header_list.emplace_back(name, value);
      req.headers[Lower(name)] = value;
    }
    size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
    // Bytes already read past the head count toward the body. Reading stops at Content-Length or
    // when the peer stops, so a short body is passed on as it is.
    req.body = in.substr(head_end + 4);
    while (req.body.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    StubHandler h;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      // The handler is copied under the lock and run without it. SetHandler therefore never waits
      // on a slow handler, and a handler may itself call Requests.
      h = handler_;
    }
    cv_.notify_all();
    // The responder refers to stopping_ and lives only for this one call.
    StubResponder r(fd, stopping_);
    if (h) h(req, r);
    // A handler that returns without End or Cut still gets a properly terminated body.
    if (!r.ended()) r.End();
  }
  {
    std::lock_guard lk(mu_);
    // Removed and closed under mu_, so Stop never shuts a descriptor number that has been closed
    // and reused.
    std::erase(conn_fds_, fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace cw::testing
