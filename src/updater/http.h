#pragma once
// The updater's HTTP GET on libcurl: one easy handle per request inside its own multi handle,
// so cancelling the caller's context wakes a waiting transfer at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace cw::updater {

inline constexpr const char* kUserAgent = "Cuewise-Updater";

// A response body read piece by piece. Used by one thread at a time; destroying it closes
// the connection.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // Reads up to n bytes into buf; 0 at the normal end of the body; an error when the
  // transfer failed or the context was cancelled.
  virtual Expected<size_t> Read(char* buf, size_t n) = 0;
};

struct HttpResponse {
  int status = 0;
  int64_t contentLength = -1;  // -1 when the response does not say
  std::unique_ptr<HttpBody> body;
};

// Sends a GET with the updater's User-Agent and returns once the headers have arrived.
// timeout bounds the whole exchange (body included); zero means no limit besides ctx.
// Failures read like `Get "URL": reason`.
Expected<HttpResponse> HttpGet(const ContextPtr& ctx, const std::string& url, std::chrono::milliseconds timeout);

// GET and read the whole body; a status other than 200 fails with "HTTP %d".
Expected<std::string> FetchAll(const ContextPtr& ctx, const std::string& url, std::chrono::milliseconds timeout);

}  // namespace cw::updater
