/*
 * Turns a chat-completions event stream into queue items. LineSplitter collects raw bytes in one
 * buffer and hands out lines as views into it, compacting consumed bytes lazily. HandleSSELine
 * classifies each "data: " line as text, done, both or skip. ParseSSEStream starts a task that
 * alternates Next and ReadInto until a done marker, an error or the end of the body. The task then
 * releases the body and keep_alive, calls the end hook and closes the queue.
 */
#include "providers/sse.h"

#include "base/json.h"
#include "base/json_parse.h"
#include "base/printer.h"

namespace cw::providers {

LineSplitter::LineSplitter(size_t max_line, size_t initial) : max_(max_line) { buf_.reserve(initial); }

LineSplitter::Result LineSplitter::Next(std::string_view* line) {
  // Consumed bytes are dropped only once they reach half the buffer, which keeps compaction cost
  // linear overall; scanned_ moves back by the same amount so it stays aligned. With a 100-byte
  // buffer and pos_ 60, 60 bytes are erased and pos_ becomes 0.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    scanned_ -= pos_;
    pos_ = 0;
  }
  // scanned_ records how far earlier calls already searched, so bytes appended by ReadInto are
  // searched once instead of rescanning from pos_.
  size_t nl = buf_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = buf_.size();
    // Without a newline yet, a partial line over the limit is rejected, so a stream that never
    // sends "\n" cannot grow the buffer without bound.
    if (buf_.size() - pos_ > max_) return Result::kTooLong;
    return Result::kNeedMore;
  }
  size_t len = nl - pos_;
  if (len > max_) return Result::kTooLong;
  std::string_view l(buf_.data() + pos_, len);
  // Stripping one trailing "\r" gives CRLF lines the same text as LF lines.
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  pos_ = nl + 1;
  scanned_ = pos_;
  *line = l;
  return Result::kLine;
}

std::string_view LineSplitter::Rest() {
  std::string_view r(buf_.data() + pos_, buf_.size() - pos_);
  if (!r.empty() && r.back() == '\r') r.remove_suffix(1);
  return r;
}

Error ErrLineTooLong() {
  static const Error e = NewError("sse line too long: over 1 MiB");
  return e;
}

namespace {

// Null and absent count as empty; any other type is a format error, as in a typed decoder.
std::string StringField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  // A non-string value makes get throw a library type error, which HandleSSELine's handler logs
  // before skipping the line.
  return it->get<std::string>();
}

}  // namespace

SSELineAction HandleSSELine(std::string_view line) {
  constexpr std::string_view kPrefix = "data: ";
  // Lines without the exact "data: " prefix, including blank separators, are skipped.
  if (line.empty() || !line.starts_with(kPrefix)) return {};
  std::string_view data = line.substr(kPrefix.size());
  if (data == "[DONE]") return {SSELineAction::kDone, ""};
  try {
    // Depth is checked before parsing so deeply nested input is rejected up front; it is thrown as
    // a library exception so the same handler logs it.
    if (JsonNestingDepth(data) > kMaxJsonDepth) throw Json::other_error::create(501, "json nested too deeply", nullptr);
    Json chunk = Json::parse(data);
    if (!chunk.is_object()) throw Json::type_error::create(302, "chunk is not an object", nullptr);
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || choices->is_null()) return {};
    if (!choices->is_array()) throw Json::type_error::create(302, "choices is not a list", nullptr);
    if (choices->empty()) return {};
    // Only the first choice is read; any others are ignored.
    const Json& first = (*choices)[0];
    std::string text, finish;
    if (first.is_object()) {
      if (auto d = first.find("delta"); d != first.end() && d->is_object()) text = StringField(*d, "content");
      finish = StringField(first, "finish_reason");
    }
    SSELineAction a;
    a.text = std::move(text);
    // Text with a finish_reason gives kTextThenDone so the last piece is queued before the done
    // item; a finish_reason alone gives kDone, and neither gives kSkip.
    if (!a.text.empty()) a.kind = finish.empty() ? SSELineAction::kText : SSELineAction::kTextThenDone;
    else a.kind = finish.empty() ? SSELineAction::kSkip : SSELineAction::kDone;
    return a;
  } catch (const Json::exception& e) {
    Printf("[API] SSE parse error: %v, data: %s\n", e.what(), data);
    return {};
  }
}

StreamQueue ParseSSEStream(TaskGroup& tasks, std::unique_ptr<BodyReader> body, std::shared_ptr<void> keep_alive,
                           SSEEndHook on_end) {
  auto out = MakeChan<StreamChunk>(kStreamQueueCapacity);
  std::shared_ptr<BodyReader> b(std::move(body));
  tasks.Go("sse-parse", [out, b, keep_alive, on_end = std::move(on_end)](const ContextPtr& group) mutable {
    LineSplitter lines;
    Error fail;
    bool done = false;
    auto handle = [&](std::string_view line) {
      SSELineAction a = HandleSSELine(line);
      if (a.kind == SSELineAction::kText || a.kind == SSELineAction::kTextThenDone)
        out->Send(StreamChunk{.Text = std::move(a.text)}, group);
      if (a.kind == SSELineAction::kDone || a.kind == SSELineAction::kTextThenDone) {
        out->Send(StreamChunk{.Done = true}, group);
        done = true;
      }
    };
    while (!done && !fail) {
      std::string_view line;
      auto r = lines.Next(&line);
      if (r == LineSplitter::Result::kLine) {
        handle(line);
        continue;
      }
      if (r == LineSplitter::Result::kTooLong) {
        fail = ErrLineTooLong();
        break;
      }
      // ReadInto appends to the splitter's buffer; an error fails the stream, and a false value
      // means the body ended.
      auto more = b->ReadInto(lines.buffer());
      if (!more) {
        fail = more.error();
      } else if (!*more) {
        // The last line may lack its newline.
        if (std::string_view rest = lines.Rest(); !rest.empty()) {
          // The final unterminated line gets the same size limit as terminated lines.
          if (rest.size() > kMaxLineBytes) fail = ErrLineTooLong();
          else handle(rest);
        }
        break;
      }
    }
    if (fail) out->Send(StreamChunk{.Err = fail}, group);
    // The body and keep_alive are released before the hook runs and before the queue closes.
    b.reset();
    keep_alive.reset();
    // done is passed as true only if a done item was sent and no error followed; a plain end of
    // body passes an empty error and false.
    if (on_end) on_end(fail, done && !fail);
    out->Close();
  });
  return out;
}

}  // namespace cw::providers
