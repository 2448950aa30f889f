/*
 * Opens one PulseAudio recording stream per session on a private main loop that only this session
 * steps, and hands its packets to the engine. Open connects the context, reads the server's
 * default sink and source names, queries the chosen device for its rate, channels and channel map,
 * then connects a 32-bit float record stream to it. Every wait while opening goes through
 * WaitUntil, so cancellation and the open deadline are both honoured. Drain then steps the same
 * loop without blocking, checks that the context and stream are still alive, and peeks and drops
 * every fragment queued on the stream. The session takes no lock, so Open and Drain must not run
 * at the same time.
 */
#include "infrastructure/audio/pulse_session.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/stream.h>

#include <memory>

#include "base/gofmt.h"

namespace cw::audio {

namespace {

// Each deleter lets a unique_ptr release its PulseAudio object with that object's own release
// calls.
struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextFree {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct StreamFree {
  // Only a stream that is creating or ready is disconnected; a stream that never connected, failed
  // or terminated is only unreferenced.
  void operator()(pa_stream* s) const {
    if (pa_stream_get_state(s) == PA_STREAM_READY || pa_stream_get_state(s) == PA_STREAM_CREATING)
      pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
// A query still running when we give up must not call back into a finished frame.
struct OperationFree {
  void operator()(pa_operation* o) const {
    if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_operation_cancel(o);
    pa_operation_unref(o);
  }
};
using MainloopPtr = std::unique_ptr<pa_mainloop, MainloopFree>;
using PaContextPtr = std::unique_ptr<pa_context, ContextFree>;
using StreamPtr = std::unique_ptr<pa_stream, StreamFree>;
using OperationPtr = std::unique_ptr<pa_operation, OperationFree>;

constexpr int kStepMicros = 50'000;  // longest single wait while opening, so cancellation is seen
// Bounds the non-blocking dispatch rounds in one Drain, so a steady flow of events cannot keep
// Drain from reading the stream.
constexpr int kMaxDispatchRounds = 64;

// Filled by the sink or source info callback: done is set at the end of the list (eol nonzero),
// missing when that end is an error (eol < 0), and name is the source to record from.
struct DeviceInfo {
  bool done = false;
  bool missing = false;
  std::string name;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

class PulseSession : public CaptureSession {
 public:
  PulseSession(Clock& clock, const PulseOptions& options) : clock_(clock), options_(options) {}

  Error Open(const ContextPtr& ctx, DataFlow flow, bool loopback) {
    // One deadline covers the whole open: the connect, both queries and the stream connect all
    // share it.
    deadline_ = clock_.Now() + options_.OpenTimeout;
    mainloop_.reset(pa_mainloop_new());
    if (!mainloop_) return NewError("pa_mainloop_new: out of memory");
    context_.reset(pa_context_new(pa_mainloop_get_api(mainloop_.get()), options_.ClientName.c_str()));
    if (!context_) return NewError("pa_context_new: out of memory");

    // An empty Server passes nullptr, which makes the library look up its default server.
    const char* server = options_.Server.empty() ? nullptr : options_.Server.c_str();
    // PA_CONTEXT_NOAUTOSPAWN means no server is started when none is running; the wait below then
    // sees a failed state.
    if (pa_context_connect(context_.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return Errorf("pa_context_connect: %w", ContextError());
    // The wait ends on READY or on any failed or terminated state; the check right after tells the
    // two apart.
    if (Error err = WaitUntil(ctx, [&] {
          auto st = pa_context_get_state(context_.get());
          return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        }))
      return Errorf("pa_context_connect: %w", err);
    if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY)
      return Errorf("pa_context_connect: %w", ContextError());

    // The defaults are read anew for every session, so a changed default is followed.
    std::string default_sink, default_source;
    bool have_server_info = false;
    // The callback is a lambda without captures, so it reaches these locals through this struct,
    // passed as userdata.
    struct ServerQuery {
      std::string* sink;
      std::string* source;
      bool* done;
    } sq{&default_sink, &default_source, &have_server_info};
    OperationPtr op(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* q = static_cast<ServerQuery*>(ud);
          // A null name leaves that default empty, which the checks below turn into "no default
          // sink" or "no default source".
          if (i && i->default_sink_name) *q->sink = i->default_sink_name;
          if (i && i->default_source_name) *q->source = i->default_source_name;
          *q->done = true;
        },
        &sq));
    if (Error err = WaitOperation(ctx, op, &have_server_info)) return Errorf("pa_context_get_server_info: %w", err);

    DeviceInfo device;
    // Both loopback and the render flow record the sink's monitor; only a capture flow without
    // loopback records the default source.
    if (loopback || flow == DataFlow::kRender) {
      if (default_sink.empty()) return NewError("no default sink");
      // The sink's monitor carries what the sink plays, in the sink's own format.
      op.reset(pa_context_get_sink_info_by_name(
          context_.get(), default_sink.c_str(),
          [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
            auto* d = static_cast<DeviceInfo*>(ud);
            // The callback runs once per item and once more with eol set, so done is only set on
            // that final call.
            if (eol < 0) d->missing = true;
            if (i) {
              d->name = i->monitor_source_name ? i->monitor_source_name : "";
              d->spec = i->sample_spec;
              d->map = i->channel_map;
            }
            if (eol != 0) d->done = true;
          },
          &device));
      if (Error err = WaitOperation(ctx, op, &device.done)) return Errorf("pa_context_get_sink_info_by_name: %w", err);
      if (device.missing || device.name.empty()) return Errorf("pa_context_get_sink_info_by_name: %w", ContextError());
    } else {
      if (default_source.empty()) return NewError("no default source");
      op.reset(pa_context_get_source_info_by_name(
          context_.get(), default_source.c_str(),
          [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            auto* d = static_cast<DeviceInfo*>(ud);
            if (eol < 0) d->missing = true;
            if (i) {
              d->name = i->name ? i->name : "";
              d->spec = i->sample_spec;
              d->map = i->channel_map;
            }
            if (eol != 0) d->done = true;
          },
          &device));
      if (Error err = WaitOperation(ctx, op, &device.done))
        return Errorf("pa_context_get_source_info_by_name: %w", err);
      if (device.missing || device.name.empty())
        return Errorf("pa_context_get_source_info_by_name: %w", ContextError());
    }
    // Releases the last query before the stream is created; the deleter cancels it if it is still
    // running.
    op.reset();

    // The device's rate and channel count are kept and only the sample type is forced to float.
    // Example: a 48000 Hz stereo sink gives a 48000 Hz, 2-channel float stream with 8-byte frames.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, device.spec.rate, device.spec.channels};
    if (!pa_sample_spec_valid(&spec))
      return Errorf("pa_stream_new: unusable device format %d Hz %d channels", static_cast<int>(spec.rate),
                    static_cast<int>(spec.channels));
    // The device's map is used only when it is valid and matches the channel count; nullptr lets
    // the library pick the default map for that count.
    const pa_channel_map* map =
        pa_channel_map_valid(&device.map) && device.map.channels == spec.channels ? &device.map : nullptr;
    stream_.reset(pa_stream_new(context_.get(), loopback ? "loopback capture" : "microphone capture", &spec, map));
    if (!stream_) return Errorf("pa_stream_new: %w", ContextError());

    pa_buffer_attr attr;
    // The value -1 asks the server for its default in each field; tlength, prebuf and minreq only
    // matter for playback.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // fragsize sets the size of recorded fragments. Example: 20 ms at 48000 Hz stereo float is 960
    // frames of 8 bytes, so 7680 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &spec));  // 20 ms packets
    // Never let the server move the stream elsewhere: losing the device must end the session so
    // the next one opens the default device in its native format.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_.get(), device.name.c_str(), &attr, flags) < 0)
      return Errorf("pa_stream_connect_record: %w", ContextError());
    if (Error err = WaitUntil(ctx, [&] {
          auto st = pa_stream_get_state(stream_.get());
          return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        }))
      return Errorf("pa_stream_connect_record: %w", err);
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
      return Errorf("pa_stream_connect_record: %w", ContextError());

    // The engine's format mirrors the stream: float samples of 32 bits and a block align of
    // channels times 4 bytes, so stereo gives 8.
    format_ = MixFormat{kFormatTagFloat, spec.channels, spec.rate, 32, static_cast<uint16_t>(spec.channels * 4)};
    return {};
  }

  MixFormat Format() const override { return format_; }

  // Dispatches pending events without blocking until an iteration handles nothing or 64 rounds
  // have passed. It then fails the session if the context or stream has gone bad, so the engine
  // reopens, and otherwise delivers every queued fragment.
  Error Drain(const std::function<void(const Packet&)>& fn) override {
    for (int i = 0; i < kMaxDispatchRounds; ++i) {
      // A timeout of 0 means the iteration does not block; it returns how many sources it
      // dispatched, or a negative value on error.
      const int r = pa_mainloop_iterate(mainloop_.get(), 0, nullptr);
      if (r < 0) return Errorf("pulse connection lost: %w", ContextError());
      if (r == 0) break;
    }
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())))
      return Errorf("pulse connection lost: %w", ContextError());
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return Errorf("pulse stream ended: %w", ContextError());
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      // Zero bytes means nothing is queued. Data null with bytes above zero is a hole in the
      // stream.
      if (pa_stream_peek(stream_.get(), &data, &bytes) < 0) return Errorf("pa_stream_peek: %w", ContextError());
      if (bytes == 0) break;
      // Example: 7680 bytes at a block align of 8 is 960 frames.
      const auto frames = static_cast<uint32_t>(bytes / format_.BlockAlign);
      // A hole in the stream (no data) is delivered as silence of its length.
      if (data) {
        fn(Packet{std::span(static_cast<const uint8_t*>(data), bytes), frames, false});
      } else {
        fn(Packet{{}, frames, true});
      }
      // The peeked data belongs to the stream until it is dropped, so fn must be done with it
      // before this call. Drop is reached only when bytes is above zero.
      pa_stream_drop(stream_.get());
    }
    return {};
  }

 private:
  // When no context exists yet, PA_ERR_INTERNAL stands in for the context's errno.
  Error ContextError() const {
    return NewError(pa_strerror(context_ ? pa_context_errno(context_.get()) : PA_ERR_INTERNAL));
  }

  // Runs the main loop in short steps until pred holds, ctx ends or the open time runs out.
  template <class Pred>
  Error WaitUntil(const ContextPtr& ctx, Pred pred) {
    // The predicate is checked first, so a condition that already holds costs no poll. Otherwise
    // cancellation, then the deadline, then one loop step are taken in that order.
    while (!pred()) {
      if (ctx->Done()) return ctx->Err();
      if (clock_.Now() >= deadline_) return NewError("timed out");
      // The prepare timeout caps each poll at kStepMicros, so ctx and the deadline are checked at
      // least every 50 ms.
      if (pa_mainloop_prepare(mainloop_.get(), kStepMicros) < 0 || pa_mainloop_poll(mainloop_.get()) < 0 ||
          pa_mainloop_dispatch(mainloop_.get()) < 0)
        return ContextError();
    }
    return {};
  }

  Error WaitOperation(const ContextPtr& ctx, const OperationPtr& op, const bool* done) {
    // A null operation means the request could not be issued, which is reported as the context's
    // error.
    if (!op) return ContextError();
    if (Error err = WaitUntil(ctx, [&] {
          return *done || pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING ||
                 !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()));
        }))
      return err;
    // An operation that ended, or a context that failed, before the callback set done is reported
    // as the context's error.
    return *done ? Error() : ContextError();
  }

  Clock& clock_;
  const PulseOptions options_;
  SysTime deadline_{};
  MixFormat format_;
  // Released in reverse order: stream, connection, main loop.
  MainloopPtr mainloop_;
  PaContextPtr context_;
  StreamPtr stream_;
};

// Holds only the clock and options. Each Open builds a fresh session with its own connection and
// main loop, so no PulseAudio state is shared between sessions.
class PulseBackend : public CaptureBackend {
 public:
  PulseBackend(Clock& clock, PulseOptions options) : clock_(clock), options_(std::move(options)) {}
  std::string Name() const override { return "pulse"; }

  Expected<std::unique_ptr<CaptureSession>> Open(const ContextPtr& ctx, DataFlow flow, bool loopback) override {
    auto session = std::make_unique<PulseSession>(clock_, options_);
    // On failure the session's unique_ptr frees whatever part of the stream, context and main loop
    // Open had already created.
    if (Error err = session->Open(ctx, flow, loopback)) return Fail(err);
    return std::unique_ptr<CaptureSession>(std::move(session));
  }

 private:
  Clock& clock_;
  const PulseOptions options_;
};

}  // namespace

BackendPtr NewPulseBackend(Clock& clock, PulseOptions options) {
  return std::make_shared<PulseBackend>(clock, std::move(options));
}

}  // namespace cw::audio
