#pragma once
// Printed diagnostic lines ("[DEBUG] ...", "[STT] ...") go through one process-wide
// printer (standard output by default) so tests can capture and assert them.
//
// Printing never waits on the output: text goes into a bounded queue that a printer thread
// ("cw-printer") writes out. When the output stalls (a pipe nobody reads) and the queue is
// full, further text is dropped and counted; once the queue drains the printer writes
// "[WARN] N printed lines dropped". The audio thread prints too, so this matters.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/gofmt.h"

namespace cw {

void Print(std::string_view text);
inline void Println(std::string_view line) { Print(std::string(line) + "\n"); }
template <class... A>
void Printf(std::string_view format, const A&... a) {
  Print(Sprintf(format, a...));
}

// Waits until everything printed so far has been written to standard output, at most
// bound. False when the output did not take it in time. Run at exit as well.
bool FlushPrinted(std::chrono::milliseconds bound = std::chrono::seconds(2));

// A bounded print queue and the thread that writes it to an output. Thread-safe: mu_
// guards everything below it; the sink is called on the printer thread only.
class Printer {
 public:
  // Writes text out; may block as long as the output does.
  using Sink = std::function<void(std::string_view)>;
  struct Options {
    size_t max_entries = 4096;
    size_t max_bytes = 4 << 20;
  };
  Printer(Sink sink, Options opts);
  explicit Printer(Sink sink) : Printer(std::move(sink), Options{}) {}
  // Writes what is queued (waiting for the output as long as it takes) and stops.
  ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Never blocks on the output. False when the text was dropped because the queue is full.
  bool Print(std::string_view text);
  // Waits until the queue is written out, at most bound; true when it was.
  bool Flush(std::chrono::milliseconds bound);
  // Texts dropped since the printer started.
  uint64_t Dropped() const;

 private:
  void Run();

  Sink sink_;
  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable wake_, drained_;
  std::deque<std::string> queue_;
  size_t bytes_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  uint64_t dropped_ = 0;  // not yet reported
  uint64_t dropped_total_ = 0;
  std::thread thread_;
};

// The process-wide printer on standard output. Never destroyed; flushed at exit.
Printer& StdoutPrinter();

// While alive, printed text goes here instead of standard output, synchronously and in
// order (and optionally also to standard output). Nesting is not supported; tests use one
// at a time.
class PrintCapture {
 public:
  explicit PrintCapture(bool echo = false);
  ~PrintCapture();
  std::string Text();
  // Complete lines printed so far.
  std::vector<std::string> Lines();
  bool Contains(std::string_view needle);
  // Waits (really, bounded) until the text contains needle.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds bound = std::chrono::seconds(5));
  void Clear();

  void Append(std::string_view text);

 private:
  bool echo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace cw
