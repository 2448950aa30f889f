#pragma once
// One running program per user. The first start holds a lock for its whole life (a file
// lock, released by the kernel when the process ends however it ends) and listens on a
// Unix socket in the same owner-only directory; a later start asks it to raise its window
// and gives up.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cw::platform {

inline constexpr std::string_view kAlreadyRunningMessage = "Cuewise is already running";

// The lock could not be taken because another instance holds it.
struct AlreadyRunningError : ErrorNode {
  using ErrorNode::ErrorNode;
};

// The directory of the lock and the socket: (data directory)/Cuewise/run, created 0700.
std::filesystem::path InstanceDir();

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock in dir (created owner-only); AlreadyRunningError when another process
  // holds it.
  static Expected<std::unique_ptr<InstanceLock>> Acquire(const std::filesystem::path& dir);

  // Listens for later starts; on_raise runs on the listener thread ("cw-instance") for each
  // request from a process of the same user. Stops when the lock is destroyed.
  Error ListenForRaise(std::function<void()> on_raise);

 private:
  InstanceLock() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Asks the instance holding the lock in dir to raise its window. Fails (harmlessly) when
// nothing listens.
Error AskToRaise(const std::filesystem::path& dir);

// Removes what interrupted atomic writes left behind in dirs: files named like the writer's
// temporary files (".<name>.tmp-<pid>-<n>") whose writing process is gone, or that are older
// than min_age. Run while holding the instance lock, before this process writes anything.
// Returns how many were removed.
int SweepTempFiles(const std::vector<std::filesystem::path>& dirs, std::chrono::seconds min_age);

}  // namespace cw::platform
