#pragma once
// The agents' child processes come from the platform's process module.
#include "infrastructure/platform/process.h"

namespace cw::providers {

using ChildProcess = platform::Process;
using platform::CurrentEnvironment;
using platform::LookPath;
using platform::SpawnError;

}  // namespace cw::providers
