/*
 * Turns live records into the JSON the page receives. A history entry becomes its fields with an
 * RFC 3339 timestamp and its messages as speaker/text objects. A transcript payload adds per-word
 * timings and confidence only when they are present.
 */
#include "live/records.h"

#include "base/json.h"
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
  // A confidence of exactly 0 is omitted from the payload, as is an empty word list.
  if (confidence != 0) p["confidence"] = confidence;
  p["isFinal"] = isFinal;
  p["audioStartMs"] = audioStartMs;
  return p;
}

}  // namespace cw
