#pragma once
// HTTP requests on libcurl with streamed bodies. Each transfer runs an easy handle inside its
// own multi handle, so cancelling the request's context wakes a waiting transfer at once.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace cw::providers {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bounds the whole exchange: connection, headers and the complete body.
  std::chrono::milliseconds timeout{30000};
};

// The body of a response, read piece by piece as it arrives. Used by one thread at a time;
// it may be handed to another thread. Destroying it closes the connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Appends the next piece to buf. False at the normal end of the body; an error when the
  // transfer failed (cancelled, timed out, cut, ...).
  virtual Expected<bool> ReadInto(std::string& buf) = 0;
};

struct HttpResponse {
  int status = 0;
  std::unique_ptr<BodyReader> body;
};

// Sends the request and returns once the response headers have arrived. Failures before that
// are TransportErrors (see errors.h); an unusable URL or method fails with "invalid request".
Expected<HttpResponse> HttpDo(const ContextPtr& ctx, const HttpRequest& req);

}  // namespace cw::providers
