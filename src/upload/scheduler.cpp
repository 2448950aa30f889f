/*
 * Runs retry passes over the uploader's index on its own task group. Each Start or Stop bumps
 * gen_, so a task or timer left from an earlier schedule finds its generation stale and ends
 * without a pass or a rearm. A pass that is still current arms a one-shot timer, and the timer's
 * callback queues the next pass.
 */
#include "base/log.h"
#include "base/printer.h"
#include "upload/uploader.h"

namespace cw::upload {

RetryScheduler::RetryScheduler(Uploader& uploader, Clock& clock) : uploader_(uploader), clock_(clock) {}

// Resetting alive_ first keeps a timer firing now from reaching this object; Shutdown then waits
// for queued passes.
RetryScheduler::~RetryScheduler() {
  alive_->Reset();  // a timer firing right now sees the scheduler gone
  Stop();
  tasks_.Shutdown();
}

void RetryScheduler::Start() {
  std::unique_ptr<Timer> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(timer_);
    running_ = true;
    uint64_t gen = ++gen_;
    tasks_.Go("upload-retry-scheduler", [this, gen] { passAndRearm(gen); });
  }
  if (old) old->Stop();
}

void RetryScheduler::Stop() {
  std::unique_ptr<Timer> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(timer_);
    running_ = false;
    ++gen_;
  }
  if (old) old->Stop();
}

bool RetryScheduler::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

// One pass, then the timer of the next one, counted from this pass's end: no thread waits
// in between.
void RetryScheduler::passAndRearm(uint64_t gen) {
  {
    std::lock_guard lk(mu_);
    // Example: calling Start twice leaves gen_ at 2, so the task queued with gen 1 returns here.
    if (gen != gen_ || !running_) return;
  }
  // Pass runs without mu_, so Stop can proceed meanwhile; the check after the pass then prevents a
  // rearm.
  Pass();
  std::lock_guard lk(mu_);
  if (gen != gen_ || !running_) return;
  timer_ = clock_.AfterFunc(kRetryInterval, [g = alive_, gen] {
    g->With([gen](RetryScheduler& s) { s.tasks_.Go("upload-retry-scheduler", [&s, gen] { s.passAndRearm(gen); }); });
  });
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
