#pragma once
#include "base/context.h"

namespace cw::providers {

// A context cancelled by either parent: the request's own, or the owner's shutdown.
class LinkedContext {
 public:
  LinkedContext(const ContextPtr& request, const ContextPtr& owner) : owner_(owner) {
    auto [c, cancel] = WithCancel(request);
    ctx = c;
    cancel_ = cancel;
    hook_ = owner->OnDone(cancel);
  }
  ~LinkedContext() {
    owner_->RemoveOnDone(hook_);
    cancel_();
  }
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;

  ContextPtr ctx;

 private:
  ContextPtr owner_;
  CancelFunc cancel_;
  uint64_t hook_ = 0;
};

}  // namespace cw::providers
