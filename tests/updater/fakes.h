#pragma once
// Stand-ins for the updater's collaborators, shared by the update tests.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "helpers.h"
#include "updater/orchestrator.h"

namespace cw::updater::testing_fakes {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char t[] = "/tmp/cw-upd-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A checker that answers what the test set, optionally waiting on a gate first.
class FakeChecker : public UpdateChecker {
 public:
  Expected<Result> Check(const ContextPtr&) override {
    entered.Open();
    if (gate) gate->Wait();
    if (err) return Fail(err);
    return result;
  }
  Result result;
  Error err;
  testing::Latch* gate = nullptr;
  testing::Latch entered;  // opened by the first check
};

class FakeInstaller : public PlatformInstaller {
 public:
  Error Preflight(int64_t size) override {
    preflights.push_back(size);
    return preflightErr;
  }
  Expected<std::string> Stage(const std::string& archive, const std::string& version) override {
    staged.push_back(archive + "@" + version);
    stagedBytes = ReadFile(archive).value_or("");
    if (stageErr) return Fail(stageErr);
    return "/staged/" + version + "/cuewise";
  }
  Error Swap(const std::string& exe) override {
    swapped.push_back(exe);
    return {};
  }
  std::vector<int64_t> preflights;
  std::vector<std::string> staged, swapped;
  std::string stagedBytes;
  Error preflightErr, stageErr;
};

}  // namespace cw::updater::testing_fakes
