/*
 * Free helpers for the live pipeline, with no shared state. They serialize a history entry to
 * JSON, measure the level of a block of audio and format local time of day. They also shorten and
 * trim text and build the payload of a transcript event.
 */
#include "app/live.h"

#include <cmath>
#include <ctime>

#include "base/gofmt.h"
#include "base/timefmt.h"

namespace cw {

Json ToJSON(const HistoryEntry& h) {
  Json conv = Json::array();
  for (auto& m : h.conversation) conv.push_back(Json{{"speaker", m.speaker}, {"text", m.text}});
  return Json{{"id", h.id},
              {"timestamp", FormatRFC3339Nano(h.timestamp)},
              {"conversation", conv},
              {"hasScreenshot", h.hasScreenshot},
              {"response", h.response},
              {"type", h.type}};
}

// Root mean square of 16-bit little-endian samples scaled to -1..1; an odd trailing byte is
// ignored. E.g. bytes 00 40 give sample 16384, value 0.5, level 0.5. A block shorter than two
// bytes returns 0.
double BlockLevel(const uint8_t* data, size_t size) {
  size_t n = size / 2;
  if (n == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t s = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i]) | (static_cast<uint16_t>(data[2 * i + 1]) << 8));
    double v = s / 32768.0;
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

std::string TimeOfDay(SysTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch() - secs).count();
  // Before the epoch the millisecond remainder comes out negative; adding 1000 keeps it in 0..999.
  if (ms < 0) ms += 1000;
  int64_t local = secs.count() + LocalOffsetSeconds(t);
  // The double modulo keeps the second of the day in 0..86399 even for a negative local count;
  // e.g. -1 gives 86399, printed as 23:59:59.
  int64_t sod = ((local % 86400) + 86400) % 86400;
  return Sprintf("%02d:%02d:%02d.%03d", sod / 3600, sod / 60 % 60, sod % 60, ms);
}

// Counts bytes, not characters. The "..." is added after n bytes, so a cut result is n+3 bytes
// long; text of exactly n bytes is returned unchanged.
std::string CutText(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "...";
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Word times come in seconds and become whole milliseconds by truncation, e.g. 1.2345 s gives
// 1234. The words array is left out when empty, and confidence is left out when it is exactly
// zero.
Json TranscriptPayload(const std::string& speaker, const std::string& text, const std::vector<stt::Word>& words,
                       double confidence, bool isFinal, int64_t audioStartMs) {
  Json p = Json::object();
  p["speaker"] = speaker;
  p["text"] = text;
  if (!words.empty()) {
    Json w = Json::array();
    for (auto& wd : words)
      w.push_back(Json{{"text", wd.text},
                       {"startMs", static_cast<int64_t>(wd.start * 1000)},
                       {"endMs", static_cast<int64_t>(wd.end * 1000)},
                       {"confidence", static_cast<float>(wd.confidence)}});
    p["words"] = w;
  }
  if (confidence != 0) p["confidence"] = confidence;
  p["isFinal"] = isFinal;
  p["audioStartMs"] = audioStartMs;
  return p;
}

}  // namespace cw
