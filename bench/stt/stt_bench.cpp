// Encoding and sending one 100 ms portion of 16 kHz mono PCM (3200 bytes): base64 + JSON,
// then the TLS WebSocket frame write to a local stand-in of the service.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "base/log.h"
#include "stt/elevenlabs/provider.h"
#include "stt/elevenlabs/wire.h"
#include "wsstub.h"

namespace cw::stt::elevenlabs {
namespace {

// 3200 bytes is 100 ms of 16 kHz 16-bit mono audio (16000 × 0.1 × 2). Each byte is (i × 131) &
// 0xFF, so i = 2 gives 6 and the content is not all zeros.
const std::string kPortion = [] {
  std::string pcm(3200, '\0');
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 131) & 0xFF);
  return pcm;
}();

void BM_EncodePortion(benchmark::State& state) {
  for (auto _ : state) {
    // Only the base64 and JSON encoding is timed here; nothing is sent.
    auto msg = EncodeAudioMessage(kPortion, 16000);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_EncodePortion)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_EncodeAndSendPortion(benchmark::State& state) {
  SetStderrLogEnabled(false);
  // mkdtemp replaces the XXXXXX in place, and the created directory holds the test certificate
  // files.
  std::string tmpl = "/tmp/cw-bench-ca-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  auto cert = wsstub::MakeTestCert(dir);
  if (!cert) {
    state.SkipWithError("cannot make a test certificate");
    return;
  }
  auto server = wsstub::Server::Start({cert->cert_file, cert->key_file, /*record_frames=*/false});
  if (!server) {
    state.SkipWithError("cannot start the stand-in");
    return;
  }
  Options o;
  o.ws_base = (*server)->BaseURL();
  o.tls.extra_ca_file = cert->cert_file;
  auto p = Provider::New(o);
  p->SetAPIKey("bench-key-0123456789");
  auto ctx = Context::Background();
  // A first send is made outside the loop, so whatever that send sets up is not timed.
  if (auto err = p->SendAudio(ctx, "speaker", kPortion, 16000)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto err = p->SendAudio(ctx, "speaker", kPortion, 16000)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  p->Close();
}
BENCHMARK(BM_EncodeAndSendPortion)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace
}  // namespace cw::stt::elevenlabs
