/*
 * Drives PulseMonitorCapturer and MicrophoneCapturer against a ScriptedBackend and a ManualClock,
 * so that device sessions, packets, failures and the passing of time happen only when a test makes
 * them happen. Each capturer runs a loop that opens a device of its data flow, reads packets on
 * every kPollInterval tick, and turns each packet into one 16 kHz mono block on the queue returned
 * by Start. On failure the loop logs and retries after a growing back-off. Synchronization relies
 * on ManualClock::WaitForTimers: once a loop has a timer pending again, all the work its previous
 * wait led to has finished.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "infrastructure/audio/capturers.h"
#include "infrastructure/audio/scripted_backend.h"

namespace cw::audio {
namespace {

const MixFormat kFloat48kStereo{kFormatTagFloat, 2, 48000, 32, 8};
const MixFormat kPcm44kMono{kFormatTagPCM, 1, 44100, 16, 2};

// `frames` frames of `value` in every channel of a float or 16-bit format.
std::vector<uint8_t> Packet(const MixFormat& mix, uint32_t frames, float value) {
  std::vector<uint8_t> out;
  // Float formats copy each raw float; any other format is written as value × 32768 in 16-bit
  // little-endian, so only float and 16-bit mix formats are meant here.
  for (uint32_t i = 0; i < frames * mix.Channels; ++i) {
    if (mix.FormatTag == kFormatTagFloat) {
      uint8_t b[4];
      std::memcpy(b, &value, 4);
      out.insert(out.end(), b, b + 4);
    } else {
      const auto s = static_cast<uint16_t>(static_cast<int16_t>(value * 32768));
      out.push_back(static_cast<uint8_t>(s & 0xff));
      out.push_back(static_cast<uint8_t>(s >> 8));
    }
  }
  return out;
}

std::vector<int16_t> Samples(const AudioChunk& c) {
  std::vector<int16_t> out(c.Data.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(c.Data[2 * i] | (c.Data[2 * i + 1] << 8)));
  return out;
}

class CaptureEngineTest : public ::testing::Test {
 protected:
  // Lets the capture loop's pending wait (poll tick or back-off) run d further, then waits until the
  // loop waits again, so everything that wait led to has happened.
  void Elapse(Duration d) {
    // The first wait makes sure the loop is already parked on its timer before time moves, so the
    // Advance cannot slip past a wait that has not started yet.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForTimers(1));
  }
  std::optional<AudioChunk> Next(const AudioQueue& q) {
    AudioChunk c;
    // TryRecv does not block; any status other than kOk counts as no block available.
    if (q->TryRecv(&c) != RecvStatus::kOk) return std::nullopt;
    return c;
  }

  ManualClock clock;
  // One backend serves every capturer in a test. Opens take queued devices in the order they were
  // queued, and with none queued an open fails, as the missing-device test shows.
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  LogCapture logs;
  ContextPtr bg = Context::Background();
};

template <class Capturer, class StartFn>
void CheckLifecycle(ManualClock& clock, Capturer& cap, StartFn start) {
  // Start is refused until MarkInitialized has been called.
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "capturer not initialized");

  cap.MarkInitialized();
  auto q = start();
  ASSERT_TRUE(q);
  EXPECT_TRUE(cap.IsCapturing());
  ASSERT_TRUE(clock.WaitForTimers(1));  // the loop has tried its first session
  auto twice = start();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "already capturing");

  EXPECT_TRUE(cap.Stop().ok());
  EXPECT_FALSE(cap.IsCapturing());
  // Stop closes the queue, so Recv returns nullopt instead of blocking.
  EXPECT_EQ((*q)->Recv(), std::nullopt);  // the consumer sees the end of the stream
  EXPECT_TRUE(cap.Stop().ok());           // idle: nothing to do

  auto q2 = start();
  ASSERT_TRUE(q2);
  // A restart hands out a new queue, and the stopped one stays closed.
  EXPECT_NE(*q2, *q);
  EXPECT_FALSE((*q2)->Closed());
  EXPECT_TRUE(cap.Close().ok());
  EXPECT_FALSE(cap.IsCapturing());
  EXPECT_TRUE((*q2)->Closed());
  // Close also returns the capturer to the uninitialized state, so a later Start is refused.
  auto closed = start();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "capturer not initialized");
}

TEST_F(CaptureEngineTest, LoopbackLifecycle) {
  PulseMonitorCapturer cap(backend, clock);
  CheckLifecycle(clock, cap, [&] { return cap.Start(bg, "speaker"); });
  // The loopback capturer opens only render-flow devices, and the microphone capturer only
  // capture-flow devices.
  EXPECT_GE(backend->Opens(DataFlow::kRender), 1);
  EXPECT_EQ(backend->Opens(DataFlow::kCapture), 0);
}

TEST_F(CaptureEngineTest, MicrophoneLifecycle) {
  MicrophoneCapturer cap(backend, clock);
  CheckLifecycle(clock, cap, [&] { return cap.Start(bg); });
  EXPECT_GE(backend->Opens(DataFlow::kCapture), 1);
  EXPECT_EQ(backend->Opens(DataFlow::kRender), 0);
}

TEST_F(CaptureEngineTest, DeviceListAndPermissions) {
  PulseMonitorCapturer loop(backend, clock);
  auto devices = loop.ListDevices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  const Device& d = devices->front();
  EXPECT_EQ(d.ID, "system-audio");
  EXPECT_EQ(d.Name, "System Audio (Loopback)");
  EXPECT_TRUE(d.IsInput);
  EXPECT_TRUE(d.IsDefault);
  EXPECT_FALSE(d.IsOutput);
  // The single loopback device reports no rate and no channels, and SetDevice accepts any ID here.
  EXPECT_EQ(d.SampleRate, 0);
  EXPECT_EQ(d.Channels, 0);
  EXPECT_TRUE(loop.SetDevice("speaker", "anything").ok());
  EXPECT_TRUE(loop.HasPermission());
  EXPECT_TRUE(loop.RequestPermission());
  MicrophoneCapturer mic(backend, clock);
  EXPECT_TRUE(mic.HasPermission());
  EXPECT_TRUE(mic.RequestPermission());
}

TEST_F(CaptureEngineTest, EachPacketBecomesOneConvertedBlockInOrder) {
  for (bool loopback : {true, false}) {
    SCOPED_TRACE(loopback ? "loopback" : "microphone");
    PulseMonitorCapturer speaker(backend, clock);
    MicrophoneCapturer mic(backend, clock);
    speaker.MarkInitialized();
    mic.MarkInitialized();
    // The device is queued before Start so that the loop's first session opens it.
    auto dev = backend->QueueDevice(kFloat48kStereo);
    auto q = loopback ? speaker.Start(bg) : mic.Start(bg);
    ASSERT_TRUE(q);
    ASSERT_TRUE(clock.WaitForTimers(1));
    ASSERT_TRUE(dev->Opened());

    dev->Push(Packet(kFloat48kStereo, 480, 0.5f), 480);
    dev->PushSilent(480);
    dev->Push(Packet(kFloat48kStereo, 240, -0.25f), 240);
    // All three packets are read on one tick, and each becomes its own block in push order.
    Elapse(kPollInterval);

    auto first = Next(*q);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Source, loopback ? "speaker" : "microphone");
    EXPECT_EQ(first->SampleRate, 16000);
    EXPECT_EQ(first->Channels, 1);
    // The timestamp is the clock time of the tick that read the packet.
    EXPECT_EQ(first->Timestamp, clock.Now());
    EXPECT_EQ(Samples(*first), std::vector<int16_t>(160, 16383));
    auto silent = Next(*q);
    ASSERT_TRUE(silent);
    // 480 silent frames at 48 kHz become 160 zero samples.
    EXPECT_EQ(Samples(*silent), std::vector<int16_t>(160, 0));  // zeros of the converted length
    auto third = Next(*q);
    ASSERT_TRUE(third);
    // 240 frames at 48 kHz give 80 samples, and trunc(-0.25 × 32767) is -8191.
    EXPECT_EQ(Samples(*third), std::vector<int16_t>(80, -8191));
    EXPECT_FALSE(Next(*q));

    // Nothing arrives on ticks without packets.
    Elapse(kPollInterval);
    EXPECT_FALSE(Next(*q));
    EXPECT_TRUE(loopback ? speaker.Stop().ok() : mic.Stop().ok());
    // Stop releases the device the session held.
    EXPECT_TRUE(dev->Released());
  }
}

TEST_F(CaptureEngineTest, MissingDeviceLogsOnceThenWarnsWithGrowingBackoffAndRecovers) {
  PulseMonitorCapturer cap(backend, clock);
  cap.MarkInitialized();
  auto q = cap.Start(bg);
  ASSERT_TRUE(q);
  // No device is queued, so the first open fails at once and is logged a single time at error
  // level.
  ASSERT_TRUE(clock.WaitForTimers(1));
  ASSERT_EQ(backend->Opens(DataFlow::kRender), 1);
  auto errors = logs.Find("wasapi loopback session ended; retrying");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, LogLevel::kError);
  EXPECT_EQ(errors[0].Attr("err"), "no default render device");
  EXPECT_EQ(errors[0].Attr("component"), "audio");

  struct Step {
    Duration wait;
    const char* logged_backoff;
  } steps[] = {{500ms, "1s"}, {1s, "2s"}, {2s, "4s"}, {4s, "5s"}, {5s, "5s"}, {5s, "5s"}};
  int opens = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(opens);
    // Stopping 1 ms short of the deadline must not trigger another open.
    clock.Advance(s.wait - 1ms);
    EXPECT_EQ(backend->Opens(DataFlow::kRender), opens);  // not a moment early
    clock.Advance(1ms);
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(backend->Opens(DataFlow::kRender), ++opens);
    auto warns = logs.Find("wasapi loopback session still failing; retrying");
    ASSERT_EQ(warns.size(), static_cast<size_t>(opens - 1));
    const auto& w = warns.back();
    EXPECT_EQ(w.level, LogLevel::kWarn);
    EXPECT_EQ(w.Attr("err"), "no default render device");
    // The failures count includes the first error, so it equals the number of opens so far.
    EXPECT_EQ(w.Attr("failures"), std::to_string(opens));
    EXPECT_EQ(w.Attr("backoff"), s.logged_backoff);
    EXPECT_EQ(w.Attr("component"), "audio");
    // Exactly four attributes are logged, with err first and component last.
    ASSERT_EQ(w.attrs.size(), 4u);
    EXPECT_EQ(w.attrs[0].key, "err");
    EXPECT_EQ(w.attrs[3].key, "component");
  }
  // Failures go only to the log and never to the consumer's queue.
  EXPECT_FALSE(Next(*q));  // no error reaches the consumer

  // A device appears: the next attempt opens it and blocks flow again.
  auto dev = backend->QueueDevice(kFloat48kStereo);
  // The pending back-off has reached its 5 s cap, so waiting it out opens the new device.
  Elapse(5s);
  ASSERT_TRUE(dev->Opened());
  dev->Push(Packet(kFloat48kStereo, 480, 0.5f), 480);
  Elapse(kPollInterval);
  EXPECT_TRUE(Next(*q));
  // Recovering adds no further error-level entry.
  EXPECT_EQ(logs.Find("wasapi loopback session ended; retrying").size(), 1u);
}

TEST_F(CaptureEngineTest, DeviceLossRetriesAndFollowsTheNewDefault) {
  MicrophoneCapturer cap(backend, clock);
  cap.MarkInitialized();
  auto first = backend->QueueDevice(kFloat48kStereo);
  auto second = backend->QueueDevice(kPcm44kMono);
  auto q = cap.Start(bg);
  ASSERT_TRUE(q);
  ASSERT_TRUE(clock.WaitForTimers(1));

  first->Push(Packet(kFloat48kStereo, 480, 0.5f), 480);
  first->Push(Packet(kFloat48kStereo, 400, 0.5f), 400);  // leaves the resampling phase mid-frame
  first->Fail(NewError("device invalidated"));
  Elapse(kPollInterval);
  EXPECT_TRUE(first->Released());
  // 480 frames at 48 kHz become 160 samples, or 320 bytes. The 400-frame packet is still delivered
  // as its own block before the failure ends the session.
  EXPECT_EQ(Next(*q)->Data.size(), 320u);
  EXPECT_TRUE(Next(*q));
  auto errors = logs.Find("wasapi mic session ended; retrying");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Attr("err"), "device invalidated");

  // After 0.5 s the next session opens the device that is the default now, in its own format
  // and with a fresh resampling phase.
  Elapse(500ms);
  ASSERT_TRUE(second->Opened());
  second->Push(Packet(kPcm44kMono, 441, 0.5f), 441);
  Elapse(kPollInterval);
  auto block = Next(*q);
  ASSERT_TRUE(block);
  // 441 frames at 44.1 kHz give exactly 160 samples of 16383, which fits a resampling position
  // restarted at 0 on the new device.
  EXPECT_EQ(Samples(*block), std::vector<int16_t>(160, 16383));

  // A device that worked and then failed is a new failure: error level and the short delay again.
  second->Fail(NewError("device invalidated"));
  // This device fails as soon as it is read, without ever delivering a packet.
  auto dead = backend->QueueDevice(kPcm44kMono);
  dead->Fail(NewError("device invalidated"));
  Elapse(kPollInterval);
  // The second device had delivered packets, so its loss is a new error-level failure rather than
  // a warning.
  EXPECT_EQ(logs.Find("wasapi mic session ended; retrying").size(), 2u);
  Elapse(500ms);  // opens the dead device
  ASSERT_TRUE(dead->Opened());
  // The dead device delivered nothing, so its failure continues the count: failures 2 and a
  // back-off of 1 s.
  Elapse(kPollInterval);  // which fails without a single packet: still failing
  auto warns = logs.Find("wasapi mic session still failing; retrying");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].Attr("failures"), "2");
  EXPECT_EQ(warns[0].Attr("backoff"), "1s");
}

TEST_F(CaptureEngineTest, FullQueueDropsBlocksWithoutStallingCapture) {
  PulseMonitorCapturer cap(backend, clock);
  cap.MarkInitialized();
  auto dev = backend->QueueDevice(kFloat48kStereo);
  auto q = cap.Start(bg);
  ASSERT_TRUE(q);
  ASSERT_TRUE(clock.WaitForTimers(1));
  // 510 packets of 48 frames become 510 blocks of 16 samples each; the test expects the queue
  // capacity to be below this. Values of i / 1000 make each block identifiable.
  for (int i = 0; i < 510; ++i) dev->Push(Packet(kFloat48kStereo, 48, i / 1000.0f), 48);
  Elapse(kPollInterval);
  EXPECT_EQ((*q)->Size(), kAudioQueueCapacity);
  // The block at the head holds value 0, the very first one pushed.
  EXPECT_EQ(Samples(*Next(*q))[0], 0);  // the oldest blocks were kept, the surplus dropped

  // Taking one block above freed one slot, so this 0.9 block fits and becomes the last one in the
  // queue.
  dev->Push(Packet(kFloat48kStereo, 48, 0.9f), 48);
  Elapse(kPollInterval);
  EXPECT_EQ((*q)->Size(), kAudioQueueCapacity);
  AudioChunk last;
  while ((*q)->TryRecv(&last) == RecvStatus::kOk) {
  }
  EXPECT_EQ(Samples(last)[0], static_cast<int16_t>(0.9f * 32767));
}

TEST_F(CaptureEngineTest, OwnerCancellationEndsTheLoopButStopClosesTheQueue) {
  PulseMonitorCapturer cap(backend, clock);
  cap.MarkInitialized();
  auto dev = backend->QueueDevice(kFloat48kStereo);
  auto [ctx, cancel] = WithCancel(bg);
  auto q = cap.Start(ctx);
  ASSERT_TRUE(q);
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Cancelling the start context ends the loop and releases the device, but the capturer still
  // counts as capturing and the queue stays open until Stop; no session error is logged.
  cancel();
  ASSERT_TRUE(dev->WaitReleased());
  EXPECT_TRUE(cap.IsCapturing());
  EXPECT_FALSE((*q)->Closed());
  EXPECT_EQ(cap.Start(bg).error().Text(), "already capturing");
  EXPECT_TRUE(cap.Stop().ok());
  EXPECT_TRUE((*q)->Closed());
  EXPECT_TRUE(logs.Find("wasapi loopback session ended; retrying").empty());
}

TEST_F(CaptureEngineTest, StopEndsAWaitOrARunningSessionAtOnce) {
  PulseMonitorCapturer cap(backend, clock);
  cap.MarkInitialized();
  auto q = cap.Start(bg);  // no device: the loop waits out its back-off
  ASSERT_TRUE(q);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_TRUE(cap.Stop().ok());
  EXPECT_TRUE((*q)->Closed());
  // Stop during a back-off ends the wait at once and leaves no timer pending.
  EXPECT_EQ(clock.PendingTimers(), 0u);

  auto dev = backend->QueueDevice(kFloat48kStereo);
  q = cap.Start(bg);
  ASSERT_TRUE(q);
  ASSERT_TRUE(clock.WaitForTimers(1));
  ASSERT_TRUE(dev->Opened());
  // Close during a running session releases the device and closes the queue.
  EXPECT_TRUE(cap.Close().ok());
  EXPECT_TRUE(dev->Released());
  EXPECT_TRUE((*q)->Closed());
}

TEST_F(CaptureEngineTest, BothCapturersRunTogetherOnOneBackend) {
  PulseMonitorCapturer speaker(backend, clock);
  MicrophoneCapturer mic(backend, clock);
  speaker.MarkInitialized();
  mic.MarkInitialized();
  auto a = backend->QueueDevice(kFloat48kStereo);
  auto b = backend->QueueDevice(kFloat48kStereo);
  auto qs = speaker.Start(bg);
  ASSERT_TRUE(clock.WaitForTimers(1));
  auto qm = mic.Start(bg);
  // Both loops must be parked on their poll timers before packets are pushed.
  ASSERT_TRUE(clock.WaitForTimers(2));
  a->Push(Packet(kFloat48kStereo, 480, 0.5f), 480);
  b->Push(Packet(kFloat48kStereo, 480, 0.5f), 480);
  // One Advance fires both loops' poll ticks, and the wait then lets both finish reading.
  clock.Advance(kPollInterval);
  ASSERT_TRUE(clock.WaitForTimers(2));
  auto s = Next(*qs);
  auto m = Next(*qm);
  ASSERT_TRUE(s && m);
  EXPECT_EQ(s->Source, "speaker");
  EXPECT_EQ(m->Source, "microphone");
  EXPECT_TRUE(speaker.Stop().ok());
  // Stopping one capturer leaves the other running.
  EXPECT_TRUE(mic.IsCapturing());
  EXPECT_TRUE(mic.Stop().ok());
}

}  // namespace
}  // namespace cw::audio
