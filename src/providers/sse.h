#pragma once
// Server-sent events of a chat-completions stream turned into a queue of answer pieces.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/task.h"
#include "providers/http_client.h"
#include "providers/provider.h"

namespace cw::providers {

inline constexpr size_t kSSEInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

// Splits a byte stream into lines ending at "\n" (a "\r" before it is removed). A line longer
// than the limit is an error. Not thread-safe.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = kMaxLineBytes, size_t initial = kSSEInitialLineBuffer);
  std::string& buffer() { return buf_; }
  enum class Result { kLine, kNeedMore, kTooLong };
  // The next complete line (valid until the next call), or what is missing.
  Result Next(std::string_view* line);
  // The unterminated rest at the end of the stream.
  std::string_view Rest();

 private:
  std::string buf_;
  size_t pos_ = 0, scanned_ = 0, max_;
};

// What one line of the stream means.
struct SSELineAction {
  enum Kind { kSkip, kText, kDone, kTextThenDone } kind = kSkip;
  std::string text;
};
// Applies the event-line rules to one line (logs parse errors).
SSELineAction HandleSSELine(std::string_view line);

Error ErrLineTooLong();  // "sse line too long: over 1 MiB"

// Called by the reading task after the last item went into the queue and before the queue
// closes: with the read or format error sent as the last item, or done = true after the done
// item; neither when the body simply ended.
using SSEEndHook = std::function<void(const Error& err, bool done)>;

// Returns the queue (capacity 100) at once; a task of `tasks` reads the body and fills it,
// closing the body and then the queue on every exit. The consumer reads this queue directly:
// no task copies it into another.
StreamQueue ParseSSEStream(TaskGroup& tasks, std::unique_ptr<BodyReader> body,
                           std::shared_ptr<void> keep_alive = nullptr, SSEEndHook on_end = nullptr);

}  // namespace cw::providers
