/*
 * Builds and scrubs report events. BeforeSendScrub strips or redacts event content and fills in
 * default tags, while CaptureStack and ParseStackText turn a live stack or a rendered stack text
 * into frames ordered oldest call first.
 */
#include "observability/event.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include "infrastructure/platform/open_url.h"
#include "observability/redact.h"

namespace cw::observability {
namespace {

// Runs on exception frames and thread frames alike; local variables are dropped entirely rather
// than redacted.
void ScrubFrames(std::vector<StackFrame>& frames) {
  for (auto& f : frames) {
    f.filename = RewriteUserPath(f.filename);
    f.absPath = RewriteUserPath(f.absPath);
    f.vars.clear();
  }
}

}  // namespace

std::string PlatformTagValue() {
  std::string p = platform::PlatformString();  // "linux/amd64"
  // Keeps the part before the first slash, so "linux/amd64" gives "linux"; with no slash, find
  // yields npos and the whole string is returned.
  return p.substr(0, p.find('/'));
}

std::string ToolchainTagValue() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

void BeforeSendScrub(Event& e) {
  e.breadcrumbs.clear();
  e.message = Redact(e.message);
  // try_emplace leaves untouched a platform or toolchain tag that the scope already set.
  e.tags.try_emplace("platform", PlatformTagValue());
  e.tags.try_emplace(kToolchainTag, ToolchainTagValue());
  for (auto& ex : e.exceptions) {
    ex.value = Redact(ex.value);
    ScrubFrames(ex.frames);
  }
  // The reporting thread's frames carry the same paths; the user's name stays out of them too.
  ScrubFrames(e.threadFrames);
  if (e.hasRequest) {
    e.request.body.clear();
    e.request.query = "<redacted-query>";
  }
}

std::vector<StackFrame> CaptureStack(int skip) {
  void* addrs[64];
  int n = ::backtrace(addrs, 64);
  std::vector<StackFrame> frames;
  // backtrace lists the innermost frame first, so walking from the end yields oldest first; index
  // 0, this function itself, and the next skip entries are left out.
  for (int i = n - 1; i >= 1 + skip; --i) {
    StackFrame f;
    Dl_info info{};
    if (::dladdr(addrs[i], &info)) {
      if (info.dli_fname) {
        f.absPath = info.dli_fname;
        auto slash = f.absPath.find_last_of('/');
        f.filename = slash == std::string::npos ? f.absPath : f.absPath.substr(slash + 1);
      }
      if (info.dli_sname) {
        int status = 0;
        char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        f.function = status == 0 && dem ? dem : info.dli_sname;
        std::free(dem);
      }
    }
    // A frame with no resolvable symbol falls back to its raw address.
    if (f.function.empty()) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", addrs[i]);
      f.function = buf;
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<StackFrame> ParseStackText(const std::string& text) {
  std::vector<StackFrame> frames;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    // Strips the "#N " prefix; a line that is only "#N" becomes empty and is skipped.
    if (line[0] == '#') {
      auto sp = line.find(' ');
      line = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    if (line.empty()) continue;
    StackFrame f;
    f.function = line;
    frames.insert(frames.begin(), std::move(f));  // innermost first in the text
  }
  return frames;
}

}  // namespace cw::observability
