#include "base/printer.h"

#include <cstdio>

namespace cw {
namespace {
std::mutex g_mu;
PrintCapture* g_capture = nullptr;
}  // namespace

void Print(std::string_view text) {
  std::lock_guard lk(g_mu);
  if (g_capture) {
    g_capture->Append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

PrintCapture::PrintCapture(bool echo) : echo_(echo) {
  std::lock_guard lk(g_mu);
  g_capture = this;
}

PrintCapture::~PrintCapture() {
  std::lock_guard lk(g_mu);
  if (g_capture == this) g_capture = nullptr;
}

void PrintCapture::Append(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    text_.append(text);
  }
  if (echo_) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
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
