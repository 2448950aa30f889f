#include "base/channel.h"

namespace cw {

int Select::Wait() {
  // Rotating the first case checked keeps one busy channel from starving the others.
  thread_local unsigned rot = 0;
  const size_t n = cases_.size();
  auto try_all = [&]() -> int {
    size_t start = n ? (rot++ % n) : 0;
    for (size_t k = 0; k < n; ++k) {
      size_t i = (start + k) % n;
      if (cases_[i].try_fire()) return static_cast<int>(i);
    }
    return -2;
  };
  int r = try_all();
  if (r != -2) return r;
  if (default_) {
    default_();
    return -1;
  }
  auto w = std::make_shared<Waker>();
  for (auto& c : cases_) c.add(w);
  // Check again after registering so a wake-up between the first check and the
  // registration is not lost.
  while ((r = try_all()) == -2) w->Wait();
  for (auto& c : cases_) c.remove(w);
  return r;
}

}  // namespace cw
