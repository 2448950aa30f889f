/*
 * Installs an update on Linux. Preflight proves the install directory is writable and that it and
 * the support directory both have twice the archive size free. Stage unpacks the archive into
 * supportDir/version, picks the program and marks it executable. Swap writes the sh helper into a
 * fresh private temporary directory and starts it detached. The helper waits for the given pid to
 * exit, giving up after 15 s, before moving the staged file over the current executable. The
 * default constructor fills Options from /proc/self/exe and the XDG data directory.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "base/fileutil.h"
#include "base/gofmt.h"
#include "updater/installer.h"

namespace cw::updater {

namespace {

Error ErrnoError(const std::string& what, int err) { return NewError(what + ": " + std::strerror(err)); }

// Free bytes available to this user on the volume of dir (created when missing).
Error CheckSpace(const std::string& dir, int64_t need) {
  // Creating dir first lets statvfs measure the volume it will live on, even on a first run.
  if (Error e = MakeDirs(dir, 0755)) return e;
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return Errorf("statvfs failed: %w", ErrnoError("statvfs " + dir, errno));
  // f_frsize is the unit of the block counts; f_bsize is used when it is 0.
  unsigned long long unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  unsigned long long avail = st.f_bavail;
  // Saturates at ULLONG_MAX instead of wrapping, so a huge free count cannot look small.
  unsigned long long have = (unit != 0 && avail > ULLONG_MAX / unit) ? ULLONG_MAX : avail * unit;
  // need is non-negative because of Preflight's range check, so the unsigned cast keeps its value.
  if (have < static_cast<unsigned long long>(need))
    return Errorf("need %d bytes, have %d", need, static_cast<uint64_t>(have));
  return {};
}

// Regular files under dir, each directory's names in byte order, depth first.
void Walk(const fs::path& dir, std::vector<StagedFile>& out) {
  std::vector<fs::directory_entry> items;
  std::error_code ec;
  // A listing error ends the listing quietly, and the entries read so far are still used.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) items.push_back(*it);
  // Sorting by filename bytes makes the walk order, and so SelectExecutable's first match,
  // independent of directory order.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : items) {
    struct stat st {};
    // lstat does not follow links, so symbolic links are neither descended into nor listed.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) Walk(e.path(), out);
    else if (S_ISREG(st.st_mode)) out.push_back({e.path().string(), (st.st_mode & 0111) != 0});
  }
}

// Starts /bin/sh script in a new session without a terminal, stdio on /dev/null and no
// inherited descriptors; does not wait for it (a middle child exits at once, so nothing is
// left to reap).
Error StartDetached(const std::string& script) {
  int report[2];
  // The pipe carries an exec errno back; CLOEXEC closes the helper's write end on a successful
  // exec.
  if (::pipe2(report, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  // Kept clear of 0-2, which the helper gets as /dev/null.
  for (int& fd : report)
    if (fd < 3) {
      // Duplicates to descriptor 3 or above and closes the original; a failed duplicate leaves -1,
      // which is caught below.
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    }
  if (report[0] < 0 || report[1] < 0) return ErrnoError("pipe", errno);
  std::string sh = "/bin/sh";
  std::string arg = script;
  char* argv[] = {sh.data(), arg.data(), nullptr};
  // Double fork: the middle child starts a new session and exits at once, so the helper is
  // reparented and no child remains after the middle one is reaped.
  pid_t mid = ::fork();
  if (mid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return ErrnoError("fork", err);
  }
  if (mid == 0) {
    ::setsid();
    pid_t helper = ::fork();
    // The middle child exits 1 if the second fork failed and 0 otherwise; only the helper goes on.
    if (helper != 0) ::_exit(helper < 0 ? 1 : 0);
    // Descriptors 0-2 become /dev/null; if it cannot be opened they stay as inherited.
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // Everything else the program had open stays with the program.
    unsigned keep = static_cast<unsigned>(report[1]);
    // Closes every descriptor from 3 up except report[1], in two ranges around it.
    if (keep > 3) ::syscall(SYS_close_range, 3u, keep - 1, 0u);
    ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv);
    // Reached only if execv failed: the errno goes to the parent, then the helper exits with 127.
    int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the middle child; its exit status says whether the second fork worked.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    // With the parent's write end closed, read returns 0 once the helper's copy closes on exec, or
    // returns the errno if exec failed.
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full errno means exec failed; a short or empty read means it succeeded.
  if (n == static_cast<ssize_t>(sizeof err)) return ErrnoError("exec /bin/sh", err);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return NewError("fork helper failed");
  return {};
}

}  // namespace

std::string SupportDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  // Only an absolute XDG_DATA_HOME counts. A relative or empty one falls back to the home
  // directory, or to the system temp directory when there is none.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    auto home = HomeDir();
    base = (home ? *home : SystemTempDir()) / ".local" / "share";
  }
  return (base / "Cuewise" / "updates").string();
}

std::string CurrentExecutable() {
  std::error_code ec;
  // /proc/self/exe names the running binary. canonical also resolves links in its path, and if it
  // fails the unresolved path is kept.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto resolved = fs::canonical(p, ec);
  return ec ? p.string() : resolved.string();
}

LinuxInstaller::LinuxInstaller() {
  o_.currentExe = CurrentExecutable();
  o_.supportDir = SupportDir();
}

LinuxInstaller::LinuxInstaller(Options o) : o_(std::move(o)) {}

std::string LinuxInstaller::installDir() const {
  if (o_.currentExe.empty()) return "";
  return fs::path(o_.currentExe).parent_path().string();
}

Error LinuxInstaller::Preflight(int64_t archiveSize) {
  if (o_.currentExe.empty()) return NewError("installer: could not determine current executable path");
  std::string dir = installDir();
  // Writability is proven by creating and removing a file; O_NOFOLLOW refuses to open through a
  // link at that name.
  std::string probe = (fs::path(dir) / ".cuewise-write-test").string();
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("installer: cannot write to %s: %w", dir, ErrnoError("open " + probe, errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0)
    return Errorf("installer: cannot write to %s: %w", dir, ErrnoError("remove " + probe, errno));

  // The range check keeps archiveSize*2 from overflowing; for example, a 300 MB archive needs 600
  // MB free on each volume.
  if (archiveSize < 0 || archiveSize > INT64_MAX / 2) {
    Error e = Errorf("archive size %d is too large", archiveSize);
    return Errorf("installer: staging disk check failed: %w", e);
  }
  int64_t need = archiveSize * 2;
  if (Error e = CheckSpace(o_.supportDir, need)) return Errorf("installer: staging disk check failed: %w", e);
  // Both volumes are checked against the same figure, even when they are the same volume.
  if (Error e = CheckSpace(dir, need)) return Errorf("installer: target disk check failed: %w", e);
  return {};
}

Expected<std::string> LinuxInstaller::Stage(const std::string& archivePath, const std::string& version) {
  fs::path staging = fs::path(o_.supportDir) / version;
  std::error_code ec;
  // A previous attempt's staging for this version is deleted first; a missing directory is not an
  // error.
  fs::remove_all(staging, ec);
  if (ec) return Fail(Errorf("installer: clear staging: %w", NewError(ec.message())));
  if (Error e = MakeDirs(staging, 0755)) return Fail(Errorf("installer: create staging: %w", e));
  if (Error e = Unzip(archivePath, staging.string())) return Fail(e);
  std::vector<StagedFile> files;
  Walk(staging, files);
  std::string exe = SelectExecutable(files, false);
  if (exe.empty()) return Fail(NewError("installer: no executable found in archive"));
  // The program must be runnable whatever bits the archive carried.
  if (::chmod(exe.c_str(), 0755) != 0) return Fail(Errorf("installer: stage: %w", ErrnoError("chmod " + exe, errno)));
  return exe;
}

Error LinuxInstaller::Swap(const std::string& stagedExe) {
  if (o_.currentExe.empty()) return NewError("installer: no current exe to swap");
  HelperPaths hp;
  // The pid can be overridden through Options; otherwise the helper waits for this process.
  hp.pid = o_.pid ? o_.pid : ::getpid();
  hp.current = o_.currentExe;
  hp.staged = stagedExe;
  // The backup sits in supportDir, named after the executable, and each swap overwrites it.
  hp.backup = (fs::path(o_.supportDir) / ("backup-" + fs::path(o_.currentExe).filename().string())).string();
  hp.errorLog = (fs::path(o_.supportDir) / "last-error.log").string();

  // The temporary directory is shared between users: the script lives in a fresh private
  // directory and is created new, never through an existing name or link.
  std::string tmpl = ((o_.tempDir.empty() ? SystemTempDir() : fs::path(o_.tempDir)) / "cuewise-update-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp replaces the XXXXXX in place and creates a directory with mode 0700, so the buffer
  // must be mutable and NUL-terminated.
  if (!::mkdtemp(buf.data())) return Errorf("installer: write helper: %w", ErrnoError("mkdtemp " + tmpl, errno));
  std::string dir = buf.data();
  std::string script = (fs::path(dir) / Sprintf("cuewise-update-%d.sh", static_cast<int64_t>(hp.pid))).string();
  std::string text = RenderShHelper(hp, dir);
  // O_EXCL with O_NOFOLLOW guarantees a new file readable only by the owner; sh reads it as an
  // argument, so no exec bit is needed.
  int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  Error werr;
  if (fd < 0) {
    werr = ErrnoError("open " + script, errno);
  } else {
    const char* p = text.data();
    size_t left = text.size();
    // Retries partial writes and EINTR; the first real error stops the loop.
    while (left > 0 && !werr) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) werr = ErrnoError("write " + script, errno);
      else {
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    // A close error is reported only when no write error came before it.
    if (::close(fd) != 0 && !werr) werr = ErrnoError("close " + script, errno);
  }
  if (werr) {
    std::error_code rec;
    fs::remove_all(dir, rec);
    return Errorf("installer: write helper: %w", werr);
  }
  // On failure the private directory is removed; on success the helper removes it when it ends.
  if (Error e = StartDetached(script)) {
    std::error_code rec;
    fs::remove_all(dir, rec);
    return Errorf("installer: start helper: %w", e);
  }
  return {};
}

}  // namespace cw::updater
