/*
 * Table-driven tests for the ElevenLabs realtime wire helpers. They cover splitting the WebSocket
 * base URL into host, port, prefix and Host header, building the form-encoded query, encoding
 * audio and commit messages as JSON with base64 audio, and classifying received messages by
 * message_type.
 */
#include "stt/elevenlabs/wire.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "helpers.h"

namespace cw::stt::elevenlabs {
namespace {

// Only wss is accepted. Without a port, 443 is used and the Host header has no port, while an
// explicit port stays in it. A trailing slash is dropped from the prefix, and brackets are
// stripped from an IPv6 host but kept in the Host header, as in [::1]:444.
TEST(WireTest, EndpointParsing) {
  struct Case {
    std::string base;
    bool ok;
    std::string host, port, prefix, host_header;
  };
  // Port 0, ports above 65535, non-digit ports, user info, spaces and a query in the path are
  // rejected.
  Case cases[] = {
      {"wss://api.elevenlabs.io", true, "api.elevenlabs.io", "443", "", "api.elevenlabs.io"},
      {"wss://localhost:8443/", true, "localhost", "8443", "", "localhost:8443"},
      {"wss://127.0.0.1:9/base/", true, "127.0.0.1", "9", "/base", "127.0.0.1:9"},
      {"wss://[::1]:444", true, "::1", "444", "", "[::1]:444"},
      {"ws://api.elevenlabs.io", false, "", "", "", ""},
      {"https://api.elevenlabs.io", false, "", "", "", ""},
      {"wss://", false, "", "", "", ""},
      {"wss://host:0", false, "", "", "", ""},
      {"wss://host:99999", false, "", "", "", ""},
      {"wss://host:12ab", false, "", "", "", ""},
      {"wss://user@host", false, "", "", "", ""},
      {"wss://ho st", false, "", "", "", ""},
      {"wss://host/p?x=1", false, "", "", "", ""},
  };
  for (auto& c : cases) {
    auto ep = ParseEndpoint(c.base);
    ASSERT_EQ(bool(ep), c.ok) << c.base;
    if (!c.ok) continue;
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->prefix, c.prefix);
    EXPECT_EQ(ep->HostHeader(), c.host_header);
  }
}

// With auto or an empty language, the query asks for language detection; a named code adds
// language_code and drops the detection flag. FormEncode writes + for a space and %XX for reserved
// characters and for each UTF-8 byte of é.
TEST(WireTest, QueryIsSortedAndFollowsTheLanguage) {
  EXPECT_EQ(FormEncode(RealtimeQuery("auto")),
            "audio_format=pcm_16000&commit_strategy=vad&include_language_detection=true&include_timestamps=false"
            "&model_id=scribe_v2_realtime&vad_silence_threshold_secs=1.5");
  EXPECT_EQ(FormEncode(RealtimeQuery("")), FormEncode(RealtimeQuery("auto")));
  auto deu = RealtimeQuery("deu");
  EXPECT_EQ(deu["language_code"], "deu");
  EXPECT_FALSE(deu.contains("include_language_detection"));
  EXPECT_EQ(FormEncode({{"token", "a b&c=d/é"}}), "token=a+b%26c%3Dd%2F%C3%A9");
}

// An audio chunk carries base64 PCM, its sample rate and commit false, even when empty. A commit
// is an empty chunk at 16000 with commit true.
TEST(WireTest, AudioAndCommitMessages) {
  EXPECT_EQ(EncodeAudioMessage(std::string("\x01\x02\x03\x04", 4), 16000),
            R"({"message_type":"input_audio_chunk","audio_base_64":"AQIDBA==","sample_rate":16000,"commit":false})");
  EXPECT_EQ(EncodeAudioMessage("", 8000),
            R"({"message_type":"input_audio_chunk","audio_base_64":"","sample_rate":8000,"commit":false})");
  EXPECT_EQ(EncodeCommitMessage(),
            R"({"message_type":"input_audio_chunk","audio_base_64":"","sample_rate":16000,"commit":true})");
  std::string pcm;
  // The values i*7 wrap as char, so every byte value appears; decoding the field must give the
  // input back.
  for (int i = 0; i < 3200; ++i) pcm += static_cast<char>(i * 7);
  auto j = Json::parse(EncodeAudioMessage(pcm, 16000));
  EXPECT_EQ(testing::Base64Decode(j["audio_base_64"]), pcm);
  // Four bytes leave one byte past the last full three-byte group, hence two padding characters.
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
}

// quota_exceeded and error map to kError with the error text, while other or missing types give
// kGeneric. A non-string text fails only for transcript types. A non-string type, non-JSON, a
// top-level array or truncated JSON fail.
TEST(WireTest, ParsingReceivedMessages) {
  struct Case {
    std::string text;
    bool ok;
    MessageKind kind;
    std::string type, text_field, extra;
  };
  Case cases[] = {
      {R"({"message_type":"session_started","session_id":"s1"})", true, MessageKind::kSessionStarted, "session_started",
       "", "s1"},
      {R"({"message_type":"partial_transcript","text":"hel"})", true, MessageKind::kPartial, "partial_transcript",
       "hel", ""},
      {R"({"message_type":"committed_transcript"})", true, MessageKind::kCommitted, "committed_transcript", "", ""},
      {R"({"message_type":"quota_exceeded","error":"over","code":429})", true, MessageKind::kError, "quota_exceeded",
       "", "over"},
      {R"({"message_type":"error","error":"bad"})", true, MessageKind::kError, "error", "", "bad"},
      {R"({"message_type":"speech_started","text":5})", true, MessageKind::kGeneric, "speech_started", "", ""},
      {R"({"text":"no type"})", true, MessageKind::kGeneric, "", "", ""},
      {R"({"message_type":"partial_transcript","text":5})", false, MessageKind::kGeneric, "", "", ""},
      {R"({"message_type":7})", false, MessageKind::kGeneric, "", "", ""},
      {R"(not json)", false, MessageKind::kGeneric, "", "", ""},
      {R"([1,2])", false, MessageKind::kGeneric, "", "", ""},
      {R"({"message_type":"committed_transcript","text":"a")", false, MessageKind::kGeneric, "", "", ""},
  };
  for (auto& c : cases) {
    auto m = ParseMessage(c.text);
    ASSERT_EQ(bool(m), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m->kind, c.kind) << c.text;
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->text, c.text_field);
    if (c.kind == MessageKind::kSessionStarted) {
      EXPECT_EQ(m->session_id, c.extra);
    }
    if (c.kind == MessageKind::kError) {
      EXPECT_EQ(m->error, c.extra);
    }
  }
  // A numeric code comes back as its decimal string, and a string code unchanged.
  EXPECT_EQ(ParseMessage(R"({"message_type":"quota_exceeded","error":"x","code":429})")->code, "429");
  EXPECT_EQ(ParseMessage(R"({"message_type":"auth_error","error":"x","code":"E1"})")->code, "E1");
}

}  // namespace
}  // namespace cw::stt::elevenlabs
