#pragma once
// Installing on this machine: preflight checks, unpacking the archive into a staging
// directory, and the detached helper that replaces the executable once the program exits.
#include <sys/types.h>

#include <string>
#include <vector>

#include "updater/orchestrator.h"

namespace cw::updater {

// $XDG_DATA_HOME (or ~/.local/share) /Cuewise/updates.
std::string SupportDir();

// The running executable with links resolved ("" when it cannot be determined).
std::string CurrentExecutable();

// Unpacks the zip archive into dir, which must exist. Entries whose target would leave dir
// ("/" and "\" both count as separators; absolute names too) fail with
// "installer: illegal path in archive: NAME"; symbolic links are refused. Other failures
// read "installer: unzip: ...".
Error Unzip(const std::string& archive, const std::string& dir);

// Which of the staged files (paths in lexical walk order) is the program. windows: the
// first ".exe" in any letter case, "Cuewise.exe" preferred; otherwise the file named
// "cuewise", else the first with an executable bit. "" when none qualifies.
struct StagedFile {
  std::string path;
  bool executable = false;
};
std::string SelectExecutable(const std::vector<StagedFile>& files, bool windows);

struct HelperPaths {
  pid_t pid = 0;
  std::string current, staged, backup, errorLog;
};
// The helper as a POSIX sh script; selfDir is removed when it ends.
std::string RenderShHelper(const HelperPaths& p, const std::string& selfDir);
// The same steps as a PowerShell script, for the Windows layer.
std::string RenderPowerShellHelper(const HelperPaths& p);
// s as one sh word: single-quoted, embedded quotes written as '\''.
std::string ShQuote(const std::string& s);

class LinuxInstaller : public PlatformInstaller {
 public:
  struct Options {
    std::string currentExe;  // "" when unknown
    std::string supportDir;
    std::string tempDir;  // where the helper script goes; the system's when empty
    pid_t pid = 0;        // the process the helper waits for; this one when 0
  };
  // The running program's installer.
  LinuxInstaller();
  explicit LinuxInstaller(Options o);

  Error Preflight(int64_t archiveSize) override;
  Expected<std::string> Stage(const std::string& archivePath, const std::string& version) override;
  Error Swap(const std::string& stagedExe) override;

  const Options& options() const { return o_; }
  std::string installDir() const;

 private:
  Options o_;
};

}  // namespace cw::updater
