// The realtime client against the local TLS WebSocket stand-in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"
#include "helpers.h"
#include "stt/elevenlabs/provider.h"
#include "stt/elevenlabs/wire.h"

namespace cw::stt::elevenlabs {
namespace {

using testing::Base64Decode;
using testing::Drain;
using testing::LocalCert;

// This key checks log redaction: logs may show only its first and last four characters, so
// "sk_live_0123456789abcdef" appears as "sk_l...cdef".
const std::string kKey = "sk_live_0123456789abcdef";

class StubTest : public ::testing::Test {
 protected:
  // Each test gets its own stub server, so connection indices passed to WaitConn start at 0 in
  // every test.
  void SetUp() override {
    auto s = wsstub::Server::Start({LocalCert().cert_file, LocalCert().key_file});
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
  }

  // Providers built here trust the shared test certificate through extra_ca_file. A clock is
  // passed only by tests that drive timers by hand.
  std::shared_ptr<Provider> Make(Clock* clock = nullptr) {
    Options o;
    o.ws_base = server->BaseURL();
    o.tls.extra_ca_file = LocalCert().cert_file;
    o.clock = clock;
    return Provider::New(o);
  }

  // Sends one portion and expects it to succeed.
  static void Send(Provider& p, const std::string& source, const std::string& pcm = std::string(3200, '\x01')) {
    // A 3200-byte portion at 16000 Hz is the 100 ms unit the longer tests count in.
    auto err = p.SendAudio(Context::Background(), source, pcm, 16000);
    ASSERT_FALSE(err) << err.Text();
  }

  static std::string Audio(const wsstub::Frame& f) {
    // This parses a frame the client sent and decodes its audio field back to raw bytes. Callers
    // that may see non-audio frames check for the field first.
    auto j = Json::parse(f.data);
    return Base64Decode(j["audio_base_64"].get<std::string>());
  }

  std::unique_ptr<wsstub::Server> server;
};

TEST_F(StubTest, ApiKeyGoesInTheHeaderAndTheQueryIsSorted) {
  LogCapture logs;
  PrintCapture out;
  auto p = Make();
  p->SetAPIKey(kKey);
  Send(*p, "speaker", std::string("\x01\x02\x03\x04", 4));
  auto c = server->WaitConn(0);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitFrames(1));
  // Query parameters must appear in sorted key order. With an API key, the credential goes only in
  // the xi-api-key header, never in the query.
  EXPECT_EQ(c->Target(),
            "/v1/speech-to-text/realtime?audio_format=pcm_16000&commit_strategy=vad&include_language_detection=true"
            "&include_timestamps=false&model_id=scribe_v2_realtime&vad_silence_threshold_secs=1.5");
  EXPECT_EQ(c->Headers()["xi-api-key"], kKey);
  // "AQIDBA==" is the base64 of the four bytes sent above. The frame must match byte for byte,
  // field order included.
  EXPECT_EQ(c->Frames()[0].data,
            R"({"message_type":"input_audio_chunk","audio_base_64":"AQIDBA==","sample_rate":16000,"commit":false})");
  EXPECT_TRUE(p->IsStreaming("speaker"));

  auto rec = logs.Find("connecting to ElevenLabs WS");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Attr("auth"), "apikey");
  EXPECT_EQ(rec[0].Attr("key"), "sk_l...cdef");
  EXPECT_EQ(rec[0].Attr("source"), "speaker");
  EXPECT_EQ(logs.Find("ElevenLabs streaming started").size(), 1u);
  // Every record is checked as formatted text, so the full key must not leak through any attribute
  // either.
  for (auto& r : logs.Records()) EXPECT_EQ(FormatLogText(r).find(kKey), std::string::npos) << r.msg;

  // A language code replaces language detection on streams opened afterwards.
  ASSERT_FALSE(p->SetLanguage("deu"));
  Send(*p, "mic");
  auto m = server->WaitConn(1);
  ASSERT_TRUE(m);
  auto q = m->Query();
  EXPECT_EQ(q["language_code"], "deu");
  EXPECT_FALSE(q.contains("include_language_detection"));
  EXPECT_FALSE(q.contains("token"));
}

TEST_F(StubTest, PerSourceTokensAreSingleUseAndTheRefresherSuppliesNewOnes) {
  LogCapture logs;
  PrintCapture out;
  auto p = Make();
  int refreshes = 0;
  bool refresher_fails = false;
  // The first argument is the speaker's token and the second the mic's. Each is consumed by its
  // first connection.
  p->SetTokens("tok-speaker-1", "tok-mic-1");
  p->SetTokenRefresher([&]() -> Expected<std::string> {
    ++refreshes;
    // When refresher_fails is set, the refresher returns an error instead of a token. Each call
    // bumps refreshes either way.
    if (refresher_fails) return Fail(NewError("backend unavailable"));
    return "tok-fresh-" + std::to_string(refreshes);
  });

  Send(*p, "speaker");
  Send(*p, "mic");
  auto s0 = server->WaitConn(0), m0 = server->WaitConn(1);
  ASSERT_TRUE(s0 && m0);
  EXPECT_EQ(s0->Query()["token"], "tok-speaker-1");
  EXPECT_EQ(m0->Query()["token"], "tok-mic-1");
  EXPECT_FALSE(s0->Headers().contains("xi-api-key"));
  EXPECT_EQ(refreshes, 0);

  // The speaker token was used: a new stream for it needs the refresher.
  ASSERT_FALSE(p->StopStreaming("speaker"));
  // The speaker's initial token was spent on connection 0, so this reconnect must call the
  // refresher once, giving "tok-fresh-1".
  Send(*p, "speaker");
  auto s1 = server->WaitConn(2);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Query()["token"], "tok-fresh-1");
  EXPECT_EQ(refreshes, 1);
  ASSERT_EQ(logs.Find("fresh token obtained").size(), 1u);
  auto conn_logs = logs.Find("connecting to ElevenLabs WS");
  // The three connect records are speaker, mic and the re-opened speaker. A token-authenticated
  // attempt logs no key attribute.
  ASSERT_EQ(conn_logs.size(), 3u);
  EXPECT_EQ(conn_logs[2].Attr("auth"), "token");
  EXPECT_FALSE(conn_logs[2].Has("key"));

  // Refresher down and no key: the attempt goes out without credentials and is refused.
  refresher_fails = true;
  // The queued 401 applies to the next handshake only. The stop first ends the open speaker
  // stream, so the send below must dial again.
  server->QueueHandshake(401);
  ASSERT_FALSE(p->StopStreaming("speaker"));
  auto err = p->SendAudio(Context::Background(), "speaker", "ab", 16000);
  EXPECT_EQ(err.Text().rfind("failed to start streaming for speaker: failed to connect: ", 0), 0u) << err.Text();
  auto refused = server->WaitConn(3);
  ASSERT_TRUE(refused);
  // With the refresher failing and no API key set, the request carries neither a token nor a key
  // header.
  EXPECT_FALSE(refused->Query().contains("token"));
  EXPECT_FALSE(refused->Headers().contains("xi-api-key"));
  auto fail_log = logs.Find("token refresh failed");
  ASSERT_EQ(fail_log.size(), 1u);
  EXPECT_EQ(fail_log[0].level, LogLevel::kError);
  EXPECT_EQ(fail_log[0].Attr("err"), "backend unavailable");
  EXPECT_EQ(fail_log[0].Attr("component"), "stt:elevenlabs");
  auto conn_fail = logs.Find("ElevenLabs WS connection failed");
  ASSERT_EQ(conn_fail.size(), 1u);
  EXPECT_EQ(conn_fail[0].Attr("status"), "401");

  // No token ever shows up in a log record or a printed line.
  for (auto& r : logs.Records()) EXPECT_EQ(FormatLogText(r).find("tok-"), std::string::npos) << r.msg;
  EXPECT_EQ(out.Text().find("tok-"), std::string::npos);
}

TEST_F(StubTest, RefusedHandshakeIsReportedAndTheNextSendRecovers) {
  // Each status gets a new provider on the same server. The refusal is consumed by one handshake,
  // so the plain Send after it gets a normal handshake and must stream.
  for (int status : {401, 403}) {
    LogCapture logs;
    auto p = Make();
    p->SetAPIKey(kKey);
    server->QueueHandshake(status);
    auto err = p->SendAudio(Context::Background(), "speaker", "ab", 16000);
    EXPECT_EQ(err.Text(),
              Sprintf("failed to start streaming for speaker: failed to connect: bad handshake (HTTP %d)", status));
    auto rec = logs.Find("ElevenLabs WS connection failed");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].Attr("status"), std::to_string(status));
    EXPECT_FALSE(p->IsStreaming("speaker"));
    Send(*p, "speaker");
    EXPECT_TRUE(p->IsStreaming("speaker"));
  }
}

TEST_F(StubTest, ReceivedMessagesBecomeEventsLogsAndPrintedLines) {
  LogCapture logs;
  PrintCapture out;
  auto p = Make();
  p->SetAPIKey(kKey);
  auto sub = p->Subscribe();
  Send(*p, "mic");
  auto c = server->WaitConn(0);
  ASSERT_TRUE(c);
  // 2 << 20 is 2,097,152 bytes, sent at the end to exceed the client's frame size limit.
  const std::string big(2 << 20, 'x');
  // Only some messages become events: non-empty partials and commits, plus "error" messages. Empty
  // texts, quota_exceeded, speech_started and the three unparsable messages produce none, which
  // leaves exactly five events.
  for (std::string msg : {
           R"({"message_type":"session_started","session_id":"sess-42"})",
           R"({"message_type":"partial_transcript","text":""})",
           R"({"message_type":"partial_transcript","text":"hel"})",
           R"({"message_type":"committed_transcript","text":""})",
           R"({"message_type":"committed_transcript","text":"hello \"you\""})",
           R"({"message_type":"quota_exceeded","error":"quota used up","code":429})",
           R"({"message_type":"error","error":"internal failure"})",
           R"({"message_type":"speech_started"})",
           R"({"message_type":"partial_transcript")",
           R"({"message_type":"committed_transcript","text":17})",
           R"({"message_type":"committed_transcript","text":"last"})",
       })
    c->SendText(msg);
  // A binary frame is a parse failure but not a disconnect: the partial after it must still
  // arrive.
  c->SendBinary("\x00\x01binary");
  c->SendText(R"({"message_type":"partial_transcript","text":"after binary"})");

  auto evs = Drain(sub, 5);
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(evs[0].text, "hel");
  EXPECT_FALSE(evs[0].is_final);
  EXPECT_EQ(evs[1].text, "hello \"you\"");
  EXPECT_TRUE(evs[1].is_final);
  EXPECT_EQ(evs[2].error, "internal failure");
  EXPECT_EQ(evs[2].text, "");
  // Events carrying an error get ids starting "el-err-". Others start "el-", and the set below
  // requires all five ids to differ.
  EXPECT_EQ(evs[2].id.rfind("el-err-", 0), 0u);
  EXPECT_EQ(evs[3].text, "last");
  EXPECT_EQ(evs[4].text, "after binary");
  std::set<std::string> ids;
  for (auto& e : evs) {
    EXPECT_EQ(e.source, "mic");
    EXPECT_EQ(e.provider_id, "elevenlabs");
    EXPECT_EQ(e.confidence, 0);
    EXPECT_TRUE(e.words.empty());
    ids.insert(e.id);
    if (e.error.empty()) {
      EXPECT_EQ(e.id.rfind("el-", 0), 0u);
    }
  }
  EXPECT_EQ(ids.size(), evs.size());
  EXPECT_EQ(p->SessionID("mic"), "sess-42");
  EXPECT_TRUE(p->IsStreaming("mic"));

  auto errs = logs.Find("ElevenLabs error message received");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Attr("type"), "quota_exceeded");
  EXPECT_EQ(errs[0].Attr("code"), "429");
  EXPECT_EQ(errs[0].Attr("error"), "quota used up");
  ASSERT_EQ(logs.Find("ElevenLabs unhandled message type").size(), 1u);
  EXPECT_EQ(logs.Find("ElevenLabs unhandled message type")[0].Attr("type"), "speech_started");
  // The three parse failures are the truncated object, the numeric text and the binary frame.
  EXPECT_EQ(logs.Find("ElevenLabs failed to parse message").size(), 3u);  // truncated, wrong type, binary
  EXPECT_EQ(logs.Find("ElevenLabs session initialized")[0].Attr("sessionID"), "sess-42");

  auto text = out.Text();
  EXPECT_NE(text.find(R"([ElevenLabs] Raw message for mic: {"message_type":"session_started","session_id":"sess-42"})"),
            std::string::npos);
  EXPECT_NE(text.find(" - text: \"hel\"\n"), std::string::npos);
  EXPECT_NE(text.find("[COMMITTED] mic: received committed_transcript at "), std::string::npos);
  // An empty commit still prints its line, while an empty partial prints nothing. That leaves
  // exactly two [PARTIAL] lines.
  EXPECT_NE(text.find(" - text: \"\"\n"), std::string::npos);  // the empty commit is printed
  EXPECT_NE(text.find(" - text: \"hello \\\"you\\\"\"\n"), std::string::npos);
  size_t partial_lines = 0;
  for (auto& l : out.Lines()) partial_lines += l.rfind("[PARTIAL]", 0) == 0;
  EXPECT_EQ(partial_lines, 2u);  // "hel" and "after binary"; the empty partial prints nothing

  // A frame over the size limit ends the session; the next send reconnects.
  c->SendText(big);
  // The oversized frame ends the session with a read error. The next Send then reconnects as
  // connection 1 and logs the lost-connection warning once.
  ASSERT_TRUE(logs.WaitFor("ElevenLabs WebSocket read error"));
  Send(*p, "mic");
  EXPECT_TRUE(server->WaitConn(1));
  EXPECT_EQ(logs.Find("ElevenLabs connection lost, reconnecting").size(), 1u);
}

TEST_F(StubTest, CloseCodesFromTheService) {
  struct Case {
    uint16_t code;
    bool logged;
  };
  // Codes 1000 and 1001 end the stream without a read error. Code 1011 logs one. Every case must
  // reconnect on the next send.
  for (auto c : {Case{1000, false}, Case{1001, false}, Case{1011, true}}) {
    // A fresh server per case keeps the WaitConn indices at 0 and 1.
    auto srv = wsstub::Server::Start({LocalCert().cert_file, LocalCert().key_file});
    ASSERT_TRUE(srv);
    server = std::move(*srv);
    LogCapture logs;
    auto p = Make();
    p->SetAPIKey(kKey);
    Send(*p, "speaker");
    auto conn = server->WaitConn(0);
    ASSERT_TRUE(conn);
    conn->Close(c.code);
    ASSERT_TRUE(conn->WaitFinished());
    // A clean close ends the stream with nothing logged or emitted to wait on, so this polls
    // the provider's state, bounded.
    for (int i = 0; i < 5000 && p->IsStreaming("speaker"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(p->IsStreaming("speaker")) << c.code;
    if (c.logged) {
      ASSERT_TRUE(logs.WaitFor("ElevenLabs WebSocket read error"));
    }
    EXPECT_EQ(logs.Find("ElevenLabs WebSocket read error").size(), c.logged ? 1u : 0u) << c.code;

    Send(*p, "speaker", "again");
    auto next = server->WaitConn(1);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->WaitFrames(1));
    EXPECT_EQ(Audio(next->Frames()[0]), "again");
    auto lost = logs.Find("ElevenLabs connection lost, reconnecting");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].level, LogLevel::kWarn);
  }
}

TEST_F(StubTest, ConnectionDroppedWhileSendingRecovers) {
  LogCapture logs;
  auto p = Make();
  p->SetAPIKey(kKey);
  // Set once the last portion reached the second stream; mu guards arrived.
  struct Last {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false;
  };
  // The state is shared through a shared_ptr because the server stores and calls the callback on
  // its own thread.
  auto last_seen = std::make_shared<Last>();
  server->SetOnFrame([last_seen](wsstub::Conn& c, const wsstub::Frame& f) {
    // The first connection is dropped as its third frame arrives. Only the last portion on the
    // second connection is signalled.
    if (c.Index() == 0 && c.FrameCount() == 3) c.Drop();
    if (c.Index() == 1 && f.data.find("audio_base_64") != std::string::npos && Audio(f) == "portion-39") {
      std::lock_guard lk(last_seen->mu);
      last_seen->arrived = true;
      last_seen->cv.notify_all();
    }
  });
  // The stand-in drops the stream on the third portion; the rest is sent once it is gone.
  for (int i = 0; i < 3; ++i) Send(*p, "speaker", "portion-" + std::to_string(i));
  auto first = server->WaitConn(0);
  ASSERT_TRUE(first);
  // Waiting until the first connection has finished makes the next sends see a dead stream.
  ASSERT_TRUE(first->WaitFinished());
  for (int i = 3; i < 40; ++i) Send(*p, "speaker", "portion-" + std::to_string(i));
  auto second = server->WaitConn(1);
  ASSERT_TRUE(second);
  {
    std::unique_lock lk(last_seen->mu);
    last_seen->cv.wait_for(lk, std::chrono::seconds(5), [&] { return last_seen->arrived; });
  }
  std::string last;
  // Only the last frame is compared, since portions sent around the drop may be lost. The count
  // check below allows exactly one reconnect.
  if (auto frames = second->Frames(); !frames.empty()) last = Audio(frames.back());
  EXPECT_EQ(last, "portion-39");
  EXPECT_EQ(server->Conns().size(), 2u);
  // Which side notices the drop first is a race between the receive thread (it marks the
  // stream lost, and the next send reconnects) and the next write (it fails and reconnects
  // at once). Both recover the same way, so either line is right.
  EXPECT_GE(logs.Find("ElevenLabs connection lost, reconnecting").size() +
                logs.Find("ElevenLabs send failed, attempting reconnect").size(),
            1u);
}

TEST_F(StubTest, CommitAndStop) {
  LogCapture logs;
  PrintCapture out;
  auto p = Make();
  p->SetAPIKey(kKey);
  // Committing with no open stream returns no error and must not dial.
  ASSERT_FALSE(p->Commit("speaker"));
  EXPECT_TRUE(server->Conns().empty());
  Send(*p, "speaker");
  ASSERT_FALSE(p->Commit("speaker"));
  auto c = server->WaitConn(0);
  ASSERT_TRUE(c->WaitFrames(2));
  // Frame 0 is the audio and frame 1 the commit message.
  EXPECT_EQ(c->Frames()[1].data, EncodeCommitMessage());
  EXPECT_EQ(out.Text(), "[ElevenLabs] Committing transcript for speaker\n[ElevenLabs] Sent commit for speaker\n");

  ASSERT_FALSE(p->StopStreaming("speaker"));
  ASSERT_TRUE(c->WaitFinished());
  // Stopping sends close code 1000 and is not logged as a read error.
  EXPECT_EQ(c->ReceivedCloseCode(), 1000);
  EXPECT_FALSE(p->IsStreaming("speaker"));
  EXPECT_EQ(logs.Find("ElevenLabs closing session").size(), 1u);
  EXPECT_EQ(logs.Find("ElevenLabs streaming stopped").size(), 1u);
  EXPECT_TRUE(logs.Find("ElevenLabs WebSocket read error").empty());
  // A second stop is a no-op: no error and no second "streaming stopped" record.
  ASSERT_FALSE(p->StopStreaming("speaker"));
  EXPECT_EQ(logs.Find("ElevenLabs streaming stopped").size(), 1u);
}

TEST_F(StubTest, SilentServiceTimesOutAndPingsEveryThirtySeconds) {
  ManualClock clock;
  LogCapture logs;
  PrintCapture out;
  auto p = Make(&clock);
  p->SetAPIKey(kKey);
  Send(*p, "speaker");
  auto c = server->WaitConn(0);
  ASSERT_TRUE(c);
  // Both timers must be registered before time moves, or the advance would fire nothing.
  ASSERT_TRUE(clock.WaitForTimers(2));  // the ping ticker and the read deadline
  // The first 30 s fires a ping while the stream stays open. By the next 30 s, with no message
  // from the service, the read deadline has passed and reading fails with "i/o timeout".
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(c->WaitPings(1));
  EXPECT_TRUE(p->IsStreaming("speaker"));
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(logs.WaitFor("ElevenLabs WebSocket read error"));
  EXPECT_EQ(logs.Find("ElevenLabs WebSocket read error")[0].Attr("err"), "i/o timeout");
  EXPECT_FALSE(p->IsStreaming("speaker"));
  Send(*p, "speaker");
  EXPECT_TRUE(server->WaitConn(1));
}

TEST_F(StubTest, StalledHandshakeTimesOutAfterTenSeconds) {
  ManualClock clock;
  LogCapture logs;
  auto p = Make(&clock);
  p->SetAPIKey(kKey);
  server->QueueHandshake(wsstub::Server::kStall);
  // The dial blocks until the handshake timer fires, so it runs on another thread while the test
  // drives the clock.
  auto res = std::async(std::launch::async, [&] { return p->SendAudio(Context::Background(), "mic", "ab", 16000); });
  ASSERT_TRUE(server->WaitConn(0));
  ASSERT_TRUE(clock.WaitForTimers(1));
  // After 9 s, the 200 ms wait must still find the dial pending. The tenth second ends it.
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(res.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(res.get().Text(), "failed to start streaming for mic: failed to connect: handshake timed out after 10s");
  // No HTTP response arrived, so the logged status is "0".
  EXPECT_EQ(logs.Find("ElevenLabs WS connection failed")[0].Attr("status"), "0");
}

TEST_F(StubTest, SlowSubscriberLosesEventsBeyondItsQueueOthersGetAll) {
  auto p = Make();
  p->SetAPIKey(kKey);
  // Both subscribers see the same events. Only reader is drained, while idle is left to fill.
  auto reader = p->Subscribe();
  auto idle = p->Subscribe();
  Send(*p, "speaker");
  auto c = server->WaitConn(0);
  ASSERT_TRUE(c);
  std::thread sender([&] {
    for (int i = 0; i < 150; ++i) c->SendText(Sprintf(R"({"message_type":"partial_transcript","text":"p%d"})", i));
  });
  auto got = Drain(reader, 150);
  sender.join();
  ASSERT_EQ(got.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(got[i].text, Sprintf("p%d", i));
  // idle holds at most 100 events and keeps the oldest. Of 150 sent, p0 to p99 stay and p100 to
  // p149 are dropped, so the last kept one is "p99".
  EXPECT_EQ(idle->Size(), 100u);
  auto kept = Drain(idle, 100);
  EXPECT_EQ(kept.back().text, "p99");
}

TEST_F(StubTest, TwoSourcesStreamThirtySecondsEachCompleteAndInOrder) {
  auto p = Make();
  p->SetAPIKey(kKey);
  auto sub = p->Subscribe();
  // Like the service: answer each commit with the first four bytes of the stream's audio.
  server->SetOnFrame([](wsstub::Conn& c, const wsstub::Frame& f) {
    auto j = Json::parse(f.data);
    if (!j["commit"].get<bool>()) return;
    auto first = Base64Decode(Json::parse(c.Frames()[0].data)["audio_base_64"].get<std::string>());
    c.SendText(OJson{{"message_type", "committed_transcript"}, {"text", first.substr(0, 4)}}.dump());
  });
  constexpr int kPortions = 300;  // 30 s in 100 ms portions
  // Bytes 0 to 3 hold the tag and bytes 4 to 7 the portion number. The rest is a pattern that
  // depends on both the portion number and the byte offset.
  auto portion = [](const std::string& tag, int i) {
    std::string pcm(3200, '\0');
    std::memcpy(pcm.data(), tag.data(), 4);
    for (size_t k = 4; k < pcm.size(); ++k) pcm[k] = static_cast<char>((i * 31 + k) & 0xFF);
    std::memcpy(pcm.data() + 4, &i, sizeof i);
    return pcm;
  };
  // run returns all audio it sent in order, or "error: ..." on the first failure. Any error string
  // then fails the comparison below.
  auto run = [&](const std::string& source, const std::string& tag) {
    std::string all;
    for (int i = 0; i < kPortions; ++i) {
      auto pcm = portion(tag, i);
      all += pcm;
      if (auto err = p->SendAudio(Context::Background(), source, pcm, 16000)) return "error: " + err.Text();
    }
    if (auto err = p->Commit(source)) return "error: " + err.Text();
    return all;
  };
  auto speaker = std::async(std::launch::async, run, "speaker", "SPKR");
  auto mic = std::async(std::launch::async, run, "mic", "MIC!");
  std::map<std::string, std::string> sent = {{"SPKR", speaker.get()}, {"MIC!", mic.get()}};

  // The 60 s bound gives the stub time to read both 30 s streams before the commits are answered.
  auto evs = Drain(sub, 2, std::chrono::seconds(60));  // the stub reads a minute of audio first
  ASSERT_EQ(evs.size(), 2u);
  for (auto& e : evs) {
    EXPECT_TRUE(e.is_final);
    EXPECT_EQ(e.text, e.source == "speaker" ? "SPKR" : "MIC!");
  }
  auto conns = server->Conns();
  ASSERT_EQ(conns.size(), 2u);
  for (auto& c : conns) {
    auto frames = c->Frames();
    // Each connection must hold 300 audio frames plus one commit. Joining the audio frames must
    // reproduce exactly what its source sent, which proves nothing was lost or reordered.
    ASSERT_EQ(frames.size(), kPortions + 1u);
    std::string got;
    for (size_t i = 0; i + 1 < frames.size(); ++i) got += Audio(frames[i]);
    auto tag = got.substr(0, 4);
    ASSERT_TRUE(sent.contains(tag));
    EXPECT_TRUE(got == sent[tag]) << "audio of " << tag << " differs";
  }
}

TEST_F(StubTest, TlsVerificationStaysOn) {
  // The system store alone does not know the test authority.
  {
    Options o;
    o.ws_base = server->BaseURL();
    auto p = Provider::New(o);
    p->SetAPIKey(kKey);
    // StartStreaming dials without sending audio, so the TLS error text is returned directly.
    auto err = p->StartStreaming(Context::Background(), "speaker");
    EXPECT_NE(err.Text().find("certificate verify failed"), std::string::npos) << err.Text();
  }
  // A trusted certificate issued for another host name is refused as well.
  auto other = wsstub::MakeTestCert(testing::TempDir("other"), "DNS:other.invalid", "other.invalid");
  ASSERT_TRUE(other);
  auto srv = wsstub::Server::Start({other->cert_file, other->key_file});
  ASSERT_TRUE(srv);
  Options o;
  o.ws_base = (*srv)->BaseURL();
  o.tls.extra_ca_file = other->cert_file;
  auto p = Provider::New(o);
  p->SetAPIKey(kKey);
  auto err = p->StartStreaming(Context::Background(), "speaker");
  EXPECT_NE(err.Text().find("failed to connect: "), std::string::npos) << err.Text();
  EXPECT_FALSE(p->IsStreaming("speaker"));
  // A missing CA file is an error, never a reason to skip verification.
  o.tls.extra_ca_file = "/nonexistent/ca.pem";
  auto q = Provider::New(o);
  q->SetAPIKey(kKey);
  EXPECT_NE(q->StartStreaming(Context::Background(), "speaker").Text().find("failed to load CA file"),
            std::string::npos);
}

// Accepts TCP connections and never says a word, so a TLS handshake against it hangs.
class SilentListener {
 public:
  SilentListener() {
    // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then
    // reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    // Accepted sockets are only stored, never read or written, so the client's TLS handshake gets
    // no reply. accept fails, and the thread returns, once the destructor shuts the listening
    // socket down.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }
  bool WaitAccepted(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return conns_.size() >= n; });
  }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
};

TEST(DialTest, AHangingDialHoldsUpNeitherStatusCallsNorTheOtherSource) {
  SilentListener silent;
  ManualClock clock;  // the handshake deadline passes only when the test says so
  LogCapture logs;
  Options o;
  o.ws_base = "wss://127.0.0.1:" + std::to_string(silent.port());
  o.tls.extra_ca_file = LocalCert().cert_file;
  o.clock = &clock;
  auto p = Provider::New(o);
  p->SetAPIKey(kKey);
  // The speaker dial stays stuck in the TLS handshake until the clock passes its deadline or the
  // provider closes.
  auto dial = std::async(std::launch::async, [&] { return p->StartStreaming(Context::Background(), "speaker"); });
  ASSERT_TRUE(silent.WaitAccepted(1));

  // Each call either touches the mic or no source at all. A call that waited on the stuck speaker
  // dial would stall this future.
  auto calls = std::async(std::launch::async, [&] {
    std::vector<std::string> r;
    r.push_back(p->IsStreaming("mic") ? "streaming" : "idle");
    r.push_back(p->Status());
    r.push_back(p->IsConfigured() ? "configured" : "unconfigured");
    r.push_back(p->Commit("mic").Text());
    r.push_back(p->StopStreaming("mic").Text());
    r.push_back(p->IsStreaming("speaker") ? "streaming" : "idle");
    // Setting the key again while the dial is pending must not block either.
    p->SetAPIKey(kKey);
    r.push_back(p->CheckAvailability().Text());
    return r;
  });
  const bool prompt = calls.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Advancing the clock ends the stuck dial, so the futures' destructors do not wait for it when
  // the assertion below fails.
  if (!prompt) clock.Advance(std::chrono::seconds(10));  // release the dial so the test can end
  ASSERT_TRUE(prompt) << "a status call waited for another source's dial";
  EXPECT_EQ(calls.get(),
            (std::vector<std::string>{"idle", "available", "configured", "<nil>", "<nil>", "idle", "<nil>"}));

  // Closing the provider ends the dial at once instead of after the handshake time-out.
  auto closing = std::async(std::launch::async, [&] { p->Close(); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Close must abort the pending handshake, and the dial reports "provider closed" instead of a
  // time-out.
  EXPECT_EQ(dial.get().Text(), "provider closed");
  EXPECT_FALSE(p->IsStreaming("speaker"));
}

}  // namespace
}  // namespace cw::stt::elevenlabs
