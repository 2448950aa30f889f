/*
 * Answers the page's platform and permission questions and opens the desktop's settings programs.
 * OpenSystemSettings first tries the programs listed for the requested kind, then the root
 * settings programs. Both go through LaunchFirst, which stops at the first program that starts.
 * Microphone and screen recording are reported as granted; any other kind is logged and reported
 * as not determined.
 */
#include "app/app.h"
#include "base/log.h"
#include "infrastructure/platform/open_url.h"
#include "shell/bind.h"

namespace cw {
namespace {

// Settings programs of the common desktops, tried in order; each entry is started
// directly (never through a shell) with a panel argument where the program takes one.
using Argv = std::vector<std::string>;
// Any kind other than "microphone" gets the privacy list, including "screen-recording" and unknown
// kinds.
const std::vector<Argv>& SettingsFor(const std::string& kind) {
  static const std::vector<Argv> sound = {
      {"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}, {"pavucontrol"}};
  static const std::vector<Argv> privacy = {
      {"gnome-control-center", "privacy"}, {"systemsettings", "kcm_screenlocker"}, {"xdg-open", "settings://"}};
  return kind == "microphone" ? sound : privacy;
}

const std::vector<Argv>& SettingsRoot() {
  static const std::vector<Argv> root = {{"gnome-control-center"}, {"systemsettings"}, {"xdg-open", "settings://"}};
  return root;
}

// Returns success at the first launch that does not fail. If every launch fails, the last
// candidate's error is returned; an empty list gives a default Error.
Error LaunchFirst(const std::vector<Argv>& candidates) {
  Error last;
  for (auto& argv : candidates) {
    last = platform::LaunchDetached(argv);
    if (!last) return {};
  }
  return last;
}

}  // namespace

std::string App::GetPlatform() { return platform::PlatformString(); }

std::string App::GetPermissionStatus(const std::string& kind) {
  if (kind == "microphone" || kind == "screen-recording") return "granted";
  LogWarn("unknown permission kind requested", {{"kind", kind}, {"component", "permissions"}});
  return "not-determined";
}

// When both lists fail, the caller sees the root list's error, not the deep link's.
Error App::OpenSystemSettings(const std::string& kind) {
  Error err = LaunchFirst(SettingsFor(kind));
  if (!err) return {};
  LogWarn("deeplink failed, falling back to root", {{"kind", kind}, {"err", err}, {"component", "permissions"}});
  return LaunchFirst(SettingsRoot());
}

void App::bindCore(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "GetVersion", [this] { return GetVersion(); });
  Bind(ops, "GetPlatform", [this] { return GetPlatform(); });
  Bind(ops, "GetPermissionStatus", [this](std::string kind) { return GetPermissionStatus(kind); });
  Bind(ops, "OpenSystemSettings", [this](std::string kind) { return OpenSystemSettings(kind); });
}

}  // namespace cw
