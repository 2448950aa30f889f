$ErrorActionPreference = 'Stop'
$parentPid = 4242
$current = 'C:\Program Files\Cuewise\Cuewise.exe'
$staged = 'C:\Users\O''Brien\AppData\Roaming\Cuewise\updates\0.6.0\Cuewise.exe'
$backup = 'C:\Users\O''Brien\AppData\Roaming\Cuewise\updates\backup-Cuewise.exe'
$errorLog = 'C:\Users\O''Brien\AppData\Roaming\Cuewise\updates\last-error.log'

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
