#pragma once
// Counts log records by message while it lives, and waits for a count to be reached: for
// lines the application logs from its own threads.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace cw::testing {

class LogWaiter final : public LogSink {
 public:
  LogWaiter() { AddLogSink(this); }
  ~LogWaiter() override { RemoveLogSink(this); }
  LogWaiter(const LogWaiter&) = delete;
  LogWaiter& operator=(const LogWaiter&) = delete;

  void Write(const LogRecord& r) override {
    {
      std::lock_guard lk(mu_);
      ++counts_[r.msg];
    }
    cv_.notify_all();
  }
  size_t Count(std::string_view msg) {
    std::lock_guard lk(mu_);
    auto it = counts_.find(msg);
    return it == counts_.end() ? 0 : it->second;
  }
  // Waits until msg was logged at least n times; false after the bound.
  bool WaitCount(std::string_view msg, size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] {
      auto it = counts_.find(msg);
      return it != counts_.end() && it->second >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, size_t, std::less<>> counts_;
};

}  // namespace cw::testing
