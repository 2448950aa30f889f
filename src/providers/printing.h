#pragma once
#include <string>

#include "base/printer.h"

namespace cw::providers {

// Collects printed lines while a lock is held and prints them when it goes out of scope.
// Declare it before the lock guard so the lock is released first: printing takes the
// printer's own lock, which must never nest inside ours.
class DeferredPrint {
 public:
  DeferredPrint() = default;
  DeferredPrint(const DeferredPrint&) = delete;
  DeferredPrint& operator=(const DeferredPrint&) = delete;
  ~DeferredPrint() {
    if (!text_.empty()) Print(text_);
  }
  template <class... A>
  void Printf(std::string_view format, const A&... a) {
    text_ += Sprintf(format, a...);
  }

 private:
  std::string text_;
};

}  // namespace cw::providers
