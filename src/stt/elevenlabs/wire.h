#pragma once
// The realtime service's wire format: the connection URL, the messages this client sends
// and the messages it understands.
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cw::stt::elevenlabs {

inline constexpr const char* kRealtimePath = "/v1/speech-to-text/realtime";

// A parsed "wss://host[:port][/prefix]" endpoint.
struct WsEndpoint {
  std::string host;    // without brackets for IPv6
  std::string port;    // "443" when not given
  std::string prefix;  // path prefix without a trailing "/", may be empty
  // Host header value: host, plus ":port" when the port is not 443.
  std::string HostHeader() const;
};

// Only secure WebSocket endpoints are accepted.
Expected<WsEndpoint> ParseEndpoint(std::string_view base);

// application/x-www-form-urlencoded, keys in sorted order (the map's order).
std::string FormEncode(const std::map<std::string, std::string>& params);
// The stream's query parameters for a language ("" or "auto" = detect).
std::map<std::string, std::string> RealtimeQuery(const std::string& language);

std::string Base64Encode(std::string_view data);
// {"message_type":"input_audio_chunk","audio_base_64":...,"sample_rate":...,"commit":false}
std::string EncodeAudioMessage(std::string_view pcm, int sample_rate);
void AppendAudioMessage(std::string& out, std::string_view pcm, int sample_rate);
// The same record with empty audio, sample rate 16000 and "commit" true.
std::string EncodeCommitMessage();

enum class MessageKind { kSessionStarted, kPartial, kCommitted, kError, kGeneric };

struct Incoming {
  MessageKind kind = MessageKind::kGeneric;
  std::string type;        // "message_type"
  std::string text;        // transcripts
  std::string session_id;  // "session_started"
  std::string error;       // error messages
  std::string code;        // error messages, as text ("" when absent)
};

// Fails for text that is not a JSON object or whose known keys have the wrong type.
Expected<Incoming> ParseMessage(std::string_view text);

}  // namespace cw::stt::elevenlabs
