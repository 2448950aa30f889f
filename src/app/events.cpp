/*
 * Keeps the process-wide emit function under a mutex; ProcessEmit copies it and calls it outside
 * the lock.
 */
#include "app/events.h"

#include <mutex>

namespace cw {
namespace {
std::mutex g_mu;
EmitFunc g_emit;
}  // namespace

void SetProcessEmitFunc(EmitFunc f) {
  std::lock_guard lk(g_mu);
  g_emit = std::move(f);
}

void ProcessEmit(const std::string& name, const Json& args) {
  EmitFunc f;
  {
    std::lock_guard lk(g_mu);
    f = g_emit;
  }
  if (f) f(name, args);
}

}  // namespace cw
