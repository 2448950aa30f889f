/*
 * Separates printing from output. Print appends text to a bounded queue, and one background thread
 * writes batches to a sink, so callers never wait on a slow stdout. Text over the limits is
 * dropped and counted. The writer appends a warning with that count after its batch. Flush waits
 * until the queue is empty and the writer is idle. An installed PrintCapture diverts Print into a
 * buffer.
 */
#include "base/printer.h"

#include <cstdio>
#include <cstdlib>

#include "base/thread_name.h"

namespace cw {
namespace {
std::mutex g_mu;
PrintCapture* g_capture = nullptr;
}  // namespace

Printer::Printer(Sink sink, Options opts) : sink_(std::move(sink)), opts_(opts) {
  thread_ = std::thread([this] { Run(); });
}

Printer::~Printer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Printer::Print(std::string_view text) {
  if (text.empty()) return true;
  {
    std::lock_guard lk(mu_);
    // Both limits are checked before queueing. For example, with max_bytes 100 and 90 bytes
    // queued, an 11-byte text is dropped while a 10-byte one fits.
    if (queue_.size() >= opts_.max_entries || bytes_ + text.size() > opts_.max_bytes) {
      ++dropped_;
      ++dropped_total_;
      return false;
    }
    queue_.emplace_back(text);
    bytes_ += text.size();
  }
  wake_.notify_one();
  return true;
}

bool Printer::Flush(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  // Also waits until the drop warning has been written, because dropped_ is reset only when the
  // writer takes a batch.
  return drained_.wait_for(lk, bound, [&] { return queue_.empty() && !writing_ && dropped_ == 0; });
}

uint64_t Printer::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_total_;
}

void Printer::Run() {
  SetCurrentThreadName("cw-printer");
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return stop_ || !queue_.empty() || dropped_ > 0; });
    // On stop, queued texts and the drop warning are still written first. The loop exits only when
    // neither remains.
    if (queue_.empty() && dropped_ == 0) return;  // stopping with nothing left
    std::deque<std::string> batch;
    batch.swap(queue_);
    // bytes_ resets with the swap, so new texts can queue while this batch is written outside the
    // lock.
    bytes_ = 0;
    // Texts dropped so far were printed after everything in this batch.
    const uint64_t lost = dropped_;
    dropped_ = 0;
    writing_ = true;
    lk.unlock();
    // Consecutive texts go out in one write where they are small.
    std::string chunk;
    for (auto& t : batch) {
      // A text is never split. A chunk is cut only before a text that would push it past 64 KiB,
      // so an oversized text goes out alone.
      if (!chunk.empty() && chunk.size() + t.size() > 64 * 1024) {
        sink_(chunk);
        chunk.clear();
      }
      chunk += t;
    }
    if (lost > 0) chunk += Sprintf("[WARN] %d printed lines dropped\n", lost);
    if (!chunk.empty()) sink_(chunk);
    lk.lock();
    writing_ = false;
    if (queue_.empty() && dropped_ == 0) drained_.notify_all();
  }
}

Printer& StdoutPrinter() {
  // Never deleted, so code running during exit can still print. The atexit hook gives queued lines
  // the default bound to drain.
  static Printer* printer = [] {
    auto* p = new Printer([](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    });
    // Lines printed just before the program ends still reach the output (if it takes them).
    std::atexit([] { FlushPrinted(); });
    return p;
  }();
  return *printer;
}

bool FlushPrinted(std::chrono::milliseconds bound) { return StdoutPrinter().Flush(bound); }

void Print(std::string_view text) {
  {
    std::lock_guard lk(g_mu);
    // Captured text skips the queue and its limits.
    if (g_capture) {
      g_capture->Append(text);
      return;
    }
  }
  StdoutPrinter().Print(text);
}

PrintCapture::PrintCapture(bool echo) : echo_(echo) {
  std::lock_guard lk(g_mu);
  g_capture = this;
}

PrintCapture::~PrintCapture() {
  std::lock_guard lk(g_mu);
  // Clears the slot only if this capture still holds it, so a newer capture keeps its place.
  if (g_capture == this) g_capture = nullptr;
}

void PrintCapture::Append(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    text_.append(text);
  }
  if (echo_) StdoutPrinter().Print(text);
  cv_.notify_all();
}

std::string PrintCapture::Text() {
  std::lock_guard lk(mu_);
  return text_;
}

std::vector<std::string> PrintCapture::Lines() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  // Text after the last newline is left out until a newline ends it.
  for (size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      out.push_back(text_.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool PrintCapture::Contains(std::string_view needle) {
  std::lock_guard lk(mu_);
  return text_.find(needle) != std::string::npos;
}

bool PrintCapture::WaitFor(std::string_view needle, std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return text_.find(needle) != std::string::npos; });
}

void PrintCapture::Clear() {
  std::lock_guard lk(mu_);
  text_.clear();
}

}  // namespace cw
