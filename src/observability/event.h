#pragma once
// An error report as the program builds it, before it is scrubbed and sent.
#include <map>
#include <string>
#include <vector>

namespace cw::observability {

struct StackFrame {
  std::string function;
  std::string filename;
  std::string absPath;
  int lineno = 0;
  std::map<std::string, std::string> vars;
};

struct ExceptionValue {
  std::string type;
  std::string value;
  std::vector<StackFrame> frames;  // oldest call first
};

struct Breadcrumb {
  std::string category;
  std::string message;
};

struct RequestData {
  std::string url;
  std::string method;
  std::string query;
  std::string body;
};

struct Event {
  std::string eventID;  // 32 hex digits
  std::string level = "error";
  std::string message;
  std::map<std::string, std::string> tags;
  std::vector<ExceptionValue> exceptions;
  // Stack of the reporting thread, attached to message events.
  std::vector<StackFrame> threadFrames;
  std::vector<Breadcrumb> breadcrumbs;
  bool hasRequest = false;
  RequestData request;
};

// The tags and level a report is made with. Each report builds its own, so concurrent
// reports never share tags.
struct Scope {
  std::map<std::string, std::string> tags;
  std::string level = "error";
};

// The last step before any event is sent: drops breadcrumbs, redacts the message and the
// exception values, adds the platform and toolchain tags, rewrites user paths in stack frames
// and drops their variables, and strips request bodies and query strings.
void BeforeSendScrub(Event& e);

// The tags BeforeSendScrub adds when missing.
inline constexpr const char* kToolchainTag = "compiler";
std::string PlatformTagValue();
std::string ToolchainTagValue();

// The current thread's stack as report frames, oldest call first, skipping `skip` innermost.
std::vector<StackFrame> CaptureStack(int skip = 0);
// Frames from a stack text as CurrentStackTrace renders it ("#0 name" per line, innermost first).
std::vector<StackFrame> ParseStackText(const std::string& text);

}  // namespace cw::observability
