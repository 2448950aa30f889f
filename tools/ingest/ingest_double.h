#pragma once
// A stand-in for the error-reporting service's ingest endpoint on 127.0.0.1: accepts envelope
// POSTs, records each event they carry with the request's auth header, and answers 200 (or a
// status the test sets).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "sse_stub.h"

namespace cw::testing {

struct IngestedEvent {
  std::string path;  // request path, e.g. "/api/42/envelope/"
  std::string auth;  // X-Sentry-Auth header
  std::string contentType;
  Json envelopeHeader;
  Json itemHeader;
  Json event;
};

class IngestDouble {
 public:
  static constexpr const char* kPublicKey = "publickey0123";
  static constexpr const char* kProject = "42";

  IngestDouble();
  // "http://publickey0123@127.0.0.1:PORT/42"
  std::string DSN() const;
  void SetStatus(int status);
  // Also writes one line per received event to standard error: "ingest event: level=...
  // component=... value=..." (for a test whose process ends before it can look).
  void SetEcho(bool on);
  std::vector<IngestedEvent> Events();
  // Raw bodies of every POST, parsable or not.
  std::vector<std::string> Bodies();
  bool WaitForEvents(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  void Handle(const StubRequest& req, StubResponder& res);

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int status_ = 200;
  bool echo_ = false;
  std::vector<IngestedEvent> events_;
  std::vector<std::string> bodies_;
  SseStubServer server_;  // last: stops before the members its handler touches go away
};

}  // namespace cw::testing
