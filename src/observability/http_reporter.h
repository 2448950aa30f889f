#pragma once
// Reporting of failed backend requests. The backend client calls ReportHTTPResult after every
// request (transport failure or response); it never changes what the request returns.
#include <string>
#include <string_view>

#include "base/error.h"

namespace cw::observability {

// The class a request result is reported with, or "" when it is not reported:
// a transport failure "network"; 401/403 "auth"; 400/402/404/429 none; other 4xx "client";
// 5xx and above "server"; anything else none.
std::string HTTPErrorClass(int status, bool transportFailed);

// The URL's path, never the host, query or fragment ("/" when empty).
std::string EndpointPath(std::string_view url);

// Reports one request result when it has a class and a reporting hub exists, with the tags
// "component" = "api", "error_class", "endpoint", "method" and "status" (when a response
// exists). status is ignored when transportErr is set. Returns whether a report was made.
bool ReportHTTPResult(std::string_view method, std::string_view url, int status, const Error& transportErr);

}  // namespace cw::observability
