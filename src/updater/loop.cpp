#include "updater/loop.h"

namespace cw::updater {

Loop::~Loop() {
  alive_->Reset();  // a timer firing right now sees the loop gone
  std::unique_ptr<Timer> t;
  ContextPtr ctx;
  uint64_t hook = 0;
  {
    std::lock_guard lk(mu_);
    t = std::move(timer_);
    ctx = ctx_;
    hook = ctxHook_;
  }
  if (t) t->Stop();
  if (ctx) ctx->RemoveOnDone(hook);
  tasks_.Shutdown();
}

void Loop::Start(const ContextPtr& ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
    if (triggered_ || interval_ < std::chrono::seconds(1)) {
      triggered_ = false;
      BeginLocked();
    } else {
      ArmLocked(kFirstCheckDelay);
    }
  }
  // The end of ctx stops the timer; a check under way sees ctx done and emits nothing.
  uint64_t hook = ctx->OnDone([g = alive_] {
    g->With([](Loop& l) {
      std::unique_ptr<Timer> t;
      {
        std::lock_guard lk(l.mu_);
        t = std::move(l.timer_);
      }
      if (t) t->Stop();
    });
  });
  std::lock_guard lk(mu_);
  ctxHook_ = hook;
}

void Loop::Run(const ContextPtr& ctx) {
  Start(ctx);
  Select().Done(ctx, [] {}).Wait();
  tasks_.Wait();
}

void Loop::TriggerCheck() {
  std::unique_ptr<Timer> t;
  {
    std::lock_guard lk(mu_);
    if (!ctx_ || checking_) {
      triggered_ = true;  // taken up at start, or once the running check ends
      return;
    }
    if (ctx_->Done()) return;
    t = std::move(timer_);
    BeginLocked();
  }
  if (t) t->Stop();
}

// mu_ held.
void Loop::ArmLocked(Duration d) {
  timer_ = clock_.AfterFunc(d, [g = alive_] {
    g->With([](Loop& l) {
      std::lock_guard lk(l.mu_);
      if (!l.checking_) l.BeginLocked();
    });
  });
}

// mu_ held.
void Loop::BeginLocked() {
  if (ctx_->Done()) return;
  checking_ = true;
  tasks_.Go("update-check", [this] { CheckAndEmit(); });
}

void Loop::CheckAndEmit() {
  ContextPtr ctx;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_;
  }
  auto r = checker_.Check(ctx);
  if (!ctx->Done()) {
    if (r) emit_(*r, Error());
    else emit_(Result{}, r.error());
  }
  std::lock_guard lk(mu_);
  checking_ = false;
  if (ctx->Done()) return;
  if (triggered_) {
    triggered_ = false;
    BeginLocked();
  } else {
    ArmLocked(interval_);
  }
}

}  // namespace cw::updater
