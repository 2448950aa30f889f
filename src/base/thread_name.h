#pragma once
// Thread names, so that top -H and a debugger show which thread does what.
#include <string>
#include <string_view>

namespace cw {

// Names the calling thread (at most 15 characters are kept).
void SetCurrentThreadName(std::string_view name);
// The calling thread's name ("" when unknown).
std::string CurrentThreadName();

}  // namespace cw
