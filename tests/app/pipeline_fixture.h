#pragma once
// An application object started on a manual clock with scripted capturers, transcription
// and AI providers, a fake screen and the fake shell, for tests that drive the live pipeline.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app_test_peer.h"
#include "base/printer.h"
#include "infrastructure/platform/secret.h"
#include "infrastructure/screen/fake_screen.h"
#include "pipeline_fakes.h"
#include "shell/fake_shell.h"
#include "support/signed_in.h"
#include "support/temp_home.h"

namespace cw {

using namespace std::chrono_literals;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets = platform::NewFileKeyProtector((home.path() / "k" / "secret.key").string());
    // An interview needs a signed-in user.
    testing::SignInThroughDouble(backend);
    AppOptions o;
    o.clock = &clock;
    o.updateLoop = false;
    o.secrets = secrets.get();
    o.speakerCapturer = speakerCap;
    o.micCapturer = micCap;
    o.screen = screen;
    o.sessionMode = sessionMode;
    o.uploader = uploader;
    app = std::make_unique<App>(std::move(o));
    app->Bind(ops);
    app->startup(Context::Background(), &shell);
    // The token refresher's timer would sit among the timers these tests count; it has tests
    // of its own.
    if (auto* m = app->authManager()) m->StopRefreshSchedule();
    peer = std::make_unique<AppTestPeer>(*app);
    peer->sttRegistry().Register(stt);
    ASSERT_FALSE(peer->sttRegistry().SetSelected("elevenlabs"));
    peer->providerRegistry().Register(ai);
    ASSERT_FALSE(peer->providerRegistry().SetSelected("groq-api"));
    // The window set-up's timer and the signed-in user's upload retry schedule: counting both
    // keeps the advance from running before the window set-up waits on the clock.
    ASSERT_TRUE(clock.WaitForTimers(2));
    clock.Advance(500ms);  // window set-up
    app->waitForBackgroundTasks();
    printed.Clear();
    shell.ClearEvents();
  }
  void TearDown() override { app->shutdown(Context::Background()); }

  // Names of the events since the last clear, optionally only those listed.
  std::vector<std::string> EventNames(std::set<std::string> only = {}) {
    std::vector<std::string> out;
    for (auto& e : shell.Events())
      if (only.empty() || only.count(e.name)) out.push_back(e.name);
    return out;
  }
  std::vector<Json> Args(const std::string& name) {
    std::vector<Json> out;
    for (auto& e : shell.Events(name)) out.push_back(e.args);
    return out;
  }
  void Chunk(const std::string& source, size_t bytes, bool loud) {
    peer->handleAudioChunk(source, testing::Block(bytes, loud ? 8000 : 0));
  }
  stt::TranscriptionEvent Event(const std::string& source, const std::string& text, bool final) {
    stt::TranscriptionEvent e;
    e.source = source;
    e.text = text;
    e.is_final = final;
    e.timestamp = clock.Now();
    e.confidence = final ? 0.93 : 0;
    return e;
  }

  testing::TempHome home;
  ManualClock clock;
  backend::BackendDouble backend;
  PrintCapture printed;
  std::unique_ptr<platform::SecretProtector> secrets;
  std::shared_ptr<testing::ScriptedCapturer> speakerCap = std::make_shared<testing::ScriptedCapturer>();
  std::shared_ptr<testing::ScriptedCapturer> micCap = std::make_shared<testing::ScriptedCapturer>();
  std::shared_ptr<testing::ScriptedSTT> stt = std::make_shared<testing::ScriptedSTT>();
  std::shared_ptr<testing::ScriptedAI> ai = std::make_shared<testing::ScriptedAI>();
  // Small displays keep the pictures cheap; the second one is the primary.
  std::shared_ptr<screen::FakeScreen> screen = std::make_shared<screen::FakeScreen>(
      std::vector<screen::DisplayInfo>{{1, 64, 48, "HDMI-1", false}, {2, 32, 24, "eDP-1", true}});
  std::shared_ptr<SessionModeSource> sessionMode;  // set by a derived fixture's constructor
  std::shared_ptr<SessionUploader> uploader;
  shell::FakeShell shell;
  shell::OperationTable ops;
  std::unique_ptr<App> app;
  std::unique_ptr<AppTestPeer> peer;
};

}  // namespace cw
