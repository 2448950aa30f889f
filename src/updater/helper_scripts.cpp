/*
 * Builds the helper scripts that replace the running executable after the program exits, and picks
 * which unpacked file is the program. Paths are embedded as quoted literals (ShQuote for sh,
 * PsQuote for PowerShell) ahead of a fixed body. Both scripts wait up to 15 s for the parent pid,
 * move the current executable to the backup and move the staged one into place. If that move fails
 * they restore the backup; they then relaunch, and any failure message goes to the error log.
 */
#include <string>

#include "base/gofmt.h"
#include "updater/installer.h"

namespace cw::updater {

namespace {

std::string Lower(std::string s) {
  // Lower-cases byte by byte; the unsigned cast keeps bytes above 127 valid input for tolower.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string BaseName(const std::string& p) {
  // Both separators count, so "dir\\App.EXE" gives "App.EXE".
  auto slash = p.find_last_of("/\\");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A PowerShell single-quoted literal: embedded quotes doubled.
std::string PsQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string ShQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A quote cannot appear inside a single-quoted sh word, so each quote closes the word, adds an
    // escaped quote and reopens: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string SelectExecutable(const std::vector<StagedFile>& files, bool windows) {
  if (windows) {
    std::string first;
    for (const auto& f : files) {
      std::string name = Lower(BaseName(f.path));
      // Extensions are compared after lower-casing, so "APP.Exe" qualifies; names shorter than 4
      // characters cannot end in ".exe".
      if (name.size() < 4 || name.substr(name.size() - 4) != ".exe") continue;
      // The preferred name wins at once whatever its position; otherwise the first .exe in the
      // given walk order is kept.
      if (name == "cuewise.exe") return f.path;
      if (first.empty()) first = f.path;
    }
    return first;
  }
  // Off Windows the name match is case-sensitive and takes precedence over the executable bit. A
  // file with the bit but another name is used only when no file has the exact name.
  for (const auto& f : files)
    if (BaseName(f.path) == "cuewise") return f.path;
  for (const auto& f : files)
    if (f.executable) return f.path;
  return "";
}

std::string RenderShHelper(const HelperPaths& p, const std::string& selfDir) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Replaces the Cuewise executable once the running program has exited, then starts it.\n";
  // The pid is widened to int64_t for Sprintf's %d.
  s += Sprintf("pid=%d\n", static_cast<int64_t>(p.pid));
  s += "current=" + ShQuote(p.current) + "\n";
  s += "staged=" + ShQuote(p.staged) + "\n";
  s += "backup=" + ShQuote(p.backup) + "\n";
  s += "error_log=" + ShQuote(p.errorLog) + "\n";
  // self_dir, the private directory holding the script, is deleted by cleanup on both success and
  // failure.
  s += "self_dir=" + ShQuote(selfDir) + "\n";
  // The body polls with kill -0 up to 60 times at 0.25 s (15 s), waits 0.3 s more, then swaps. The
  // backup is removed only after the relaunch has been started.
  s += R"SH(
cleanup() {
  rm -rf -- "$self_dir" 2>/dev/null
}

launch() {
  "$current" </dev/null >/dev/null 2>&1 &
}

fail() {
  { printf '%s\n' "$1" >"$error_log"; } 2>/dev/null
  if [ -f "$current" ]; then launch; fi
  cleanup
  exit 1
}

i=0
while [ "$i" -lt 60 ]; do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.25
  i=$((i + 1))
done
if kill -0 "$pid" 2>/dev/null; then
  fail 'update failed: parent process still running after 15s'
fi
sleep 0.3

rm -f -- "$backup" 2>/dev/null
if ! err=$(mv -f -- "$current" "$backup" 2>&1); then
  fail "update failed: backup current exe: $err"
fi
if ! err=$(mv -f -- "$staged" "$current" 2>&1); then
  mv -f -- "$backup" "$current" 2>/dev/null
  fail "update failed: move staged exe: $err"
fi
if [ ! -x "$current" ]; then
  fail "update failed: relaunch: $current is not executable"
fi
launch
rm -f -- "$backup" 2>/dev/null
cleanup
exit 0
)SH";
  return s;
}

// Takes no directory to remove. With $ErrorActionPreference set to Stop, cmdlet failures become
// the caught errors that lead to Fail.
std::string RenderPowerShellHelper(const HelperPaths& p) {
  std::string s;
  s += "$ErrorActionPreference = 'Stop'\n";
  s += Sprintf("$parentPid = %d\n", static_cast<int64_t>(p.pid));
  s += "$current = " + PsQuote(p.current) + "\n";
  s += "$staged = " + PsQuote(p.staged) + "\n";
  s += "$backup = " + PsQuote(p.backup) + "\n";
  s += "$errorLog = " + PsQuote(p.errorLog) + "\n";
  s += R"PS(
function Fail([string]$message) {
  try { Set-Content -LiteralPath $errorLog -Value $message -Encoding UTF8 } catch {}
  if (Test-Path -LiteralPath $current -PathType Leaf) { Start-Process -FilePath $current }
  exit 1
}

for ($i = 0; $i -lt 60; $i++) {
  if (-not (Get-Process -Id $parentPid -ErrorAction SilentlyContinue)) { break }
  Start-Sleep -Milliseconds 250
}
if (Get-Process -Id $parentPid -ErrorAction SilentlyContinue) {
  Fail 'update failed: parent process still running after 15s'
}
Start-Sleep -Milliseconds 300

try { Remove-Item -LiteralPath $backup -Force } catch {}
try {
  Move-Item -LiteralPath $current -Destination $backup -Force
} catch {
  Fail "update failed: backup current exe: $_"
}
try {
  Move-Item -LiteralPath $staged -Destination $current -Force
} catch {
  $moveError = $_
  try { Move-Item -LiteralPath $backup -Destination $current -Force } catch {}
  Fail "update failed: move staged exe: $moveError"
}
try {
  Start-Process -FilePath $current
} catch {
  Fail "update failed: relaunch: $_"
}
try { Remove-Item -LiteralPath $backup -Force } catch {}
)PS";
  return s;
}

}  // namespace cw::updater
