#include "base/log.h"
#include "base/printer.h"
#include "upload/uploader.h"

namespace cw::upload {

RetryScheduler::RetryScheduler(Uploader& uploader, Clock& clock) : uploader_(uploader), clock_(clock) {}

RetryScheduler::~RetryScheduler() {
  Stop();
  tasks_.Shutdown();
}

void RetryScheduler::Start() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
  auto [ctx, cancel] = WithCancel(tasks_.ctx());
  cancel_ = cancel;
  tasks_.Go("upload-retry-scheduler", [this, ctx = ctx] { loop(ctx); });
}

void RetryScheduler::Stop() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
  cancel_ = nullptr;
}

bool RetryScheduler::Running() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(cancel_);
}

void RetryScheduler::loop(const ContextPtr& ctx) {
  while (!ctx->Done()) {
    Pass();
    ChanTimer t(clock_, kRetryInterval);
    if (!t.C()->Recv(ctx)) return;
  }
}

void RetryScheduler::Pass() {
  auto ids = uploader_.index().PendingIDs();
  if (ids.empty()) return;
  Printf("[DEBUG] Retry scheduler: %d pending sessions\n", ids.size());
  for (const auto& id : ids) {
    auto e = uploader_.index().Get(id);
    if (!e) continue;  // uploaded or deleted meanwhile
    if (e->attempts < kMaxRetryAttempts) {
      if (auto err = uploader_.Upload(id)) Printf("[DEBUG] Retry failed for session %s: %v\n", id, err);
      continue;
    }
    Printf("[DEBUG] Session %s exceeded max retries (%d), marking as failed\n", id, kMaxRetryAttempts);
    uploader_.index().SetStatus(id, kStatusFailed, "exceeded max retry attempts");
    uploader_.Notify(id);
  }
}

}  // namespace cw::upload
