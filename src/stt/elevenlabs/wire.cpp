#include "stt/elevenlabs/wire.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <charconv>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_parse.h"

namespace cw::stt::elevenlabs {

// A colon in the host can only be an IPv6 literal, whose brackets ParseEndpoint stripped, so they
// are put back: host "::1" with port "8443" gives "[::1]:8443", while "example.com" with port
// "443" gives just "example.com".
std::string WsEndpoint::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != "443") h += ":" + port;
  return h;
}

Expected<WsEndpoint> ParseEndpoint(std::string_view base) {
  constexpr std::string_view kScheme = "wss://";
  if (base.substr(0, kScheme.size()) != kScheme)
    return Fail(Errorf("unsupported scheme in %q (want wss)", std::string(base)));
  auto rest = base.substr(kScheme.size());
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  WsEndpoint ep;
  if (slash != std::string_view::npos) {
    ep.prefix = std::string(rest.substr(slash));
    while (!ep.prefix.empty() && ep.prefix.back() == '/') ep.prefix.pop_back();
    if (ep.prefix.find_first_of("?# ") != std::string::npos)
      return Fail(Errorf("invalid path in %q", std::string(base)));
  }
  // Only the authority (the text before the first '/') is checked for user info.
  if (authority.find('@') != std::string_view::npos)
    return Fail(Errorf("user info not allowed in %q", std::string(base)));
  std::string_view host = authority, port;
  // Bracketed form: "[::1]:8443" gives host "::1" and port "8443". Anything after ']' other than
  // ":port" fails, and "[::1]:" leaves the port empty, so it becomes 443 below.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("invalid host in %q", std::string(base)));
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Errorf("invalid host in %q", std::string(base)));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail(Errorf("missing host in %q", std::string(base)));
  for (char c : host)
    if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '%' || static_cast<unsigned char>(c) >= 0x7F)
      return Fail(Errorf("invalid host in %q", std::string(base)));
  ep.host = std::string(host);
  if (port.empty()) {
    ep.port = "443";
  } else {
    int n = 0;
    // The whole port must be digits and lie in 1..65535. It is stored re-rendered, so "0443"
    // becomes "443", and HostHeader then leaves it out.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n <= 0 || n > 65535)
      return Fail(Errorf("invalid port in %q", std::string(base)));
    ep.port = std::to_string(n);
  }
  return ep;
}

namespace {
// Unreserved bytes pass through, a space becomes '+', and every other byte becomes %XX in
// upper-case hex, so "a b/c" encodes as "a+b%2Fc".
void AppendFormEscaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}
}  // namespace

// Pairs come out in the map's key order and an empty map gives "".
std::string FormEncode(const std::map<std::string, std::string>& params) {
  std::string out;
  for (auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    AppendFormEscaped(out, k);
    out += '=';
    AppendFormEscaped(out, v);
  }
  return out;
}

std::map<std::string, std::string> RealtimeQuery(const std::string& language) {
  std::map<std::string, std::string> q = {
      {"model_id", "scribe_v2_realtime"},    {"audio_format", "pcm_16000"},   {"commit_strategy", "vad"},
      {"vad_silence_threshold_secs", "1.5"}, {"include_timestamps", "false"},
  };
  // Detection and a fixed language are exclusive. RealtimeQuery("de") then FormEncode gives
  // audio_format=pcm_16000&commit_strategy=vad&include_timestamps=false&language_code=de&model_id=scribe_v2_realtime&vad_silence_threshold_secs=1.5.
  if (language.empty() || language == "auto") q["include_language_detection"] = "true";
  else q["language_code"] = language;
  return q;
}

std::string Base64Encode(std::string_view data) {
  // Four output characters per started 3-byte group, padding included; 5 input bytes give 8
  // characters. EVP_EncodeBlock returns the length it wrote, and the resize trims to it.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Appends after whatever out already holds. For pcm "abc" at 16000 the appended text is
// {"message_type":"input_audio_chunk","audio_base_64":"YWJj","sample_rate":16000,"commit":false}.
void AppendAudioMessage(std::string& out, std::string_view pcm, int sample_rate) {
  static constexpr std::string_view kHead = R"({"message_type":"input_audio_chunk","audio_base_64":")";
  size_t b64 = 4 * ((pcm.size() + 2) / 3);
  size_t start = out.size();
  out.reserve(start + kHead.size() + b64 + 48);
  out.append(kHead);
  size_t at = out.size();
  // The base64 is written straight into out's reserved tail, so no separate encoded copy of the
  // audio is made.
  out.resize(at + b64);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                          reinterpret_cast<const unsigned char*>(pcm.data()), static_cast<int>(pcm.size()));
  out.resize(at + static_cast<size_t>(n));
  out.append(R"(","sample_rate":)");
  std::array<char, 16> num;
  auto [p, ec] = std::to_chars(num.data(), num.data() + num.size(), sample_rate);
  out.append(num.data(), p);
  out.append(R"(,"commit":false})");
}

std::string EncodeAudioMessage(std::string_view pcm, int sample_rate) {
  std::string out;
  AppendAudioMessage(out, pcm, sample_rate);
  return out;
}

std::string EncodeCommitMessage() {
  return R"({"message_type":"input_audio_chunk","audio_base_64":"","sample_rate":16000,"commit":true})";
}

namespace {

// Every message_type listed here is parsed as kError.
bool IsErrorType(const std::string& t) {
  static const char* kTypes[] = {"error",
                                 "auth_error",
                                 "input_error",
                                 "rate_limited",
                                 "queue_overflow",
                                 "quota_exceeded",
                                 "commit_throttled",
                                 "unaccepted_terms",
                                 "transcriber_error",
                                 "resource_exhausted",
                                 "chunk_size_exceeded",
                                 "insufficient_audio_activity",
                                 "session_time_limit_exceeded"};
  for (auto* k : kTypes)
    if (t == k) return true;
  return false;
}

// Reads an optional string key; a present key of another type (other than null) is a decode error.
Error ReadString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("json: cannot unmarshal %s into field %s of type string", it->type_name(), key);
  *out = it->get<std::string>();
  return {};
}

}  // namespace

Expected<Incoming> ParseMessage(std::string_view text) {
  // A parse failure is folded into a discarded value so one check covers it.
  Json j = ParseJson(text).value_or(Json(Json::value_t::discarded));
  if (j.is_discarded()) return Fail(NewError("invalid JSON"));
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal %s into a message", j.type_name()));
  Incoming m;
  if (auto err = ReadString(j, "message_type", &m.type)) return Fail(err);
  // A missing message_type leaves type empty. That type, like any unlisted one, keeps kind
  // kGeneric with only type filled in.
  if (m.type == "session_started") {
    m.kind = MessageKind::kSessionStarted;
    if (auto err = ReadString(j, "session_id", &m.session_id)) return Fail(err);
  } else if (m.type == "partial_transcript" || m.type == "committed_transcript") {
    m.kind = m.type == "partial_transcript" ? MessageKind::kPartial : MessageKind::kCommitted;
    if (auto err = ReadString(j, "text", &m.text)) return Fail(err);
  } else if (IsErrorType(m.type)) {
    m.kind = MessageKind::kError;
    if (auto err = ReadString(j, "error", &m.error)) return Fail(err);
    // A non-string code such as the number 429 is kept as its JSON text "429".
    if (auto it = j.find("code"); it != j.end() && !it->is_null())
      m.code = it->is_string() ? it->get<std::string>() : it->dump();
  }
  return m;
}

}  // namespace cw::stt::elevenlabs
