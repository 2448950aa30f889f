/*
 * Turns backend request results into error reports. The status or transport failure is classed,
 * the URL is cut down to its path, and a redacted message with api tags is captured on the current
 * hub.
 */
#include "observability/http_reporter.h"

#include "base/gofmt.h"
#include "observability/client.h"
#include "observability/redact.h"

namespace cw::observability {

std::string HTTPErrorClass(int status, bool transportFailed) {
  if (transportFailed) return "network";
  if (status == 401 || status == 403) return "auth";
  if (status == 400 || status == 402 || status == 404 || status == 429) return "";
  if (status >= 400 && status < 500) return "client";
  if (status >= 500) return "server";
  return "";
}

std::string EndpointPath(std::string_view url) {
  std::string_view rest = url;
  // With a scheme, everything up to the first "/", "?" or "#" after it is the host and is dropped;
  // a URL with no path there becomes empty and then "/".
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The query and fragment are cut in both cases, so "/v1/items?id=7#x" gives "/v1/items".
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return "/";
  return std::string(rest);
}

bool ReportHTTPResult(std::string_view method, std::string_view url, int status, const Error& transportErr) {
  std::string cls = HTTPErrorClass(status, static_cast<bool>(transportErr));
  // Unreported classes return before the hub is looked up, so no report is built for them.
  if (cls.empty()) return false;
  auto hub = CurrentHub();
  if (!hub) return false;
  std::string path = EndpointPath(url);
  Scope scope;
  scope.level = "error";
  scope.tags = {{"component", "api"}, {"error_class", cls}, {"endpoint", path}, {"method", std::string(method)}};
  std::string message;
  if (transportErr) {
    message = transportErr.Text();
  } else {
    scope.tags["status"] = std::to_string(status);
    message = Sprintf("HTTP %d %s %s", status, method, path);
  }
  hub->CaptureMessage(Redact(message), scope);
  return true;
}

}  // namespace cw::observability
