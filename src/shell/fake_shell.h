/*
 * A Shell for tests that hosts no page. Each call only records its arguments, and the accessors
 * return copies of what was recorded. One mutex guards every field, so tests may drive it from any
 * thread.
 */
#pragma once
// A shell that records what the program shows; for tests.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "shell/shell.h"

namespace cw::shell {

// Records events and forwards calls directly; for tests.
class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    Json args;
  };
  void Emit(const std::string& name, const Json& args) override;
  void SetTitle(const std::string& title) override;
  void SetAlwaysOnTop(bool on) override;
  void Hide() override;
  void Quit() override;
  void ShowMessageDialog(const std::string& title, const std::string& message) override;

  std::vector<Event> Events();
  // Only the events with this name, in the order they were emitted.
  std::vector<Event> Events(const std::string& name);
  void ClearEvents();
  std::string title();
  // Empty until SetAlwaysOnTop is first called, so a test can tell "never set" from "set to
  // false".
  std::optional<bool> alwaysOnTop();
  bool hidden();
  bool quit();
  std::vector<std::pair<std::string, std::string>> dialogs();

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  std::string title_;
  std::optional<bool> on_top_;
  bool hidden_ = false, quit_ = false;
  std::vector<std::pair<std::string, std::string>> dialogs_;
};

}  // namespace cw::shell
