#pragma once
// Records of the live conversation, the two sources and their labels.
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "stt/types.h"

namespace cw {

inline constexpr const char* kSourceSpeaker = "speaker";
inline constexpr const char* kSourceMic = "mic";
inline constexpr const char* kLabelInterviewer = "Interviewer";
inline constexpr const char* kLabelMe = "Me";
inline constexpr const char* kScreenshotMarkerText = "[Screenshot captured]";

// One finished utterance or marker of the live conversation.
struct ConversationEntry {
  std::string Speaker;
  std::string Text;
  SysTime AudioStartTime{};
  SysTime Timestamp{};
  bool Processed = false;
  std::string Type;  // "transcript" or "screenshot"
};

// Turn-taking state of one source.
struct AudioState {
  SysTime startTime{};
  SysTime lastSoundTime{};
  bool isSpeaking = false;
  bool hasPendingAudio = false;
  SysTime stoppedAt{};
  std::string lastPartialText;
  SysTime lastPartialTime{};
  SysTime lastFinalTime{};
  SysTime currentUtteranceStart{};
  bool hasCurrentUtterance = false;
};

struct HistoryMessage {
  std::string speaker;
  std::string text;
};

// One answered request (interview answer or chat answer).
struct HistoryEntry {
  int id = 0;
  SysTime timestamp{};
  std::vector<HistoryMessage> conversation;
  bool hasScreenshot = false;
  std::string response;
  std::string type;  // "interview" or "chat"
};
Json ToJSON(const HistoryEntry& h);

// "Interviewer" for the speaker source, "Me" otherwise.
inline const char* SpeakerLabel(std::string_view source) {
  return source == kSourceSpeaker ? kLabelInterviewer : kLabelMe;
}
// The value of "transcript:provisional" / "transcript:final".
Json TranscriptPayload(const std::string& speaker, const std::string& text, const std::vector<stt::Word>& words,
                       double confidence, bool isFinal, int64_t audioStartMs);

}  // namespace cw
