// SSE parsing throughput, and the time from an answer piece written to the socket to its
// item in the response queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "base/printer.h"
#include "providers/api_provider.h"
#include "providers/sse.h"
#include "sse_stub.h"

namespace cw::providers {
namespace {

// One SSE event carrying a chat-completion chunk whose delta content is text. The trailing blank
// line is what ends an event in SSE framing.
std::string Event(const std::string& text) {
  OJson j;
  j["id"] = "chatcmpl-1";
  j["object"] = "chat.completion.chunk";
  j["created"] = 1767225600;
  j["model"] = "meta-llama/llama-4-scout-17b-16e-instruct";
  j["choices"] = OJson::array({OJson{{"index", 0}, {"delta", OJson{{"content", text}}}, {"finish_reason", nullptr}}});
  return "data: " + j.dump() + "\n\n";
}

// Hands out a prepared body in socket-sized pieces.
class MemoryBody : public BodyReader {
 public:
  // Only a reference to data is kept, so the string must outlive the reader.
  MemoryBody(const std::string& data, size_t piece) : data_(data), piece_(piece) {}
  // Each call appends at most piece bytes and returns false once all data has been handed out. For
  // example, a 40000-byte body read in 16384-byte pieces comes out as 16384, 16384, 7232, and then
  // false.
  Expected<bool> ReadInto(std::string& buf) override {
    if (pos_ >= data_.size()) return false;
    size_t n = std::min(piece_, data_.size() - pos_);
    buf.append(data_, pos_, n);
    pos_ += n;
    return true;
  }

 private:
  const std::string& data_;
  size_t piece_, pos_ = 0;
};

void BM_SSEParseThroughput(benchmark::State& state) {
  std::string body;
  while (body.size() < 4 * 1024 * 1024) body += Event("token ");
  body += "data: [DONE]\n\n";
  TaskGroup tasks;
  for (auto _ : state) {
    // Each iteration parses the whole body again with a new reader and drains the queue until Recv
    // yields nothing.
    auto q = ParseSSEStream(tasks, std::make_unique<MemoryBody>(body, 16384));
    size_t items = 0;
    while (q->Recv()) ++items;
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SSEParseThroughput)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// One piece at a time: the server writes it when asked, the reader waits for its item.
void BM_PieceSocketToQueue(benchmark::State& state) {
  // mu guards asked, stop and written, which are shared between the stub's handler thread and the
  // benchmark thread.
  std::mutex mu;
  std::condition_variable cv;
  uint64_t asked = 0;
  bool stop = false;
  std::chrono::steady_clock::time_point written;
  cw::testing::SseStubServer server([&](const cw::testing::StubRequest&, cw::testing::StubResponder& r) {
    uint64_t sent = 0;
    std::string piece = Event("piece");
    r.Begin();  // headers now, so the request returns before the first piece
    for (;;) {
      std::unique_lock lk(mu);
      // The handler writes exactly one piece per increment of asked and waits until asked passes
      // sent or stop is set.
      cv.wait(lk, [&] { return stop || asked > sent; });
      if (stop) break;
      ++sent;
      // written is stamped under the lock just before the socket write, so the measured time
      // covers the write, the parse and the queue hand-off.
      written = std::chrono::steady_clock::now();
      lk.unlock();
      if (!r.Write(piece)) break;
    }
    // Once stop is set, the stream is finished with [DONE], so the drain loop after the benchmark
    // can end.
    r.Event("[DONE]");
  });
  PrintCapture quiet;
  GroqAPIProvider groq(server.URL() + "/openai/v1");
  groq.SetAPIKey("bench-key");
  auto q = groq.SendPrompt(Context::Background(), "bench", {});
  if (!q) {
    state.SkipWithError(q.error().Text().c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    {
      std::lock_guard lk(mu);
      ++asked;
    }
    cv.notify_all();
    auto item = (*q)->Recv();
    auto got = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point w;
    {
      std::lock_guard lk(mu);
      // The stamp read here belongs to this iteration's piece, because the next piece is not asked
      // for until the next iteration.
      w = written;
    }
    double d = std::chrono::duration<double>(got - w).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
    benchmark::DoNotOptimize(item);
  }
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  // Drains the remaining items until the queue ends, before the provider and the server go out of
  // scope.
  while ((*q)->Recv()) {
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["median_us"] = us[us.size() / 2];
}
BENCHMARK(BM_PieceSocketToQueue)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace cw::providers
