#pragma once
// Providers that answer by running a command-line AI agent installed on the machine.
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "providers/process.h"
#include "providers/provider.h"

namespace cw::providers {

// What one output line of an agent means.
struct AgentLineAction {
  enum Kind { kSkip, kText, kError } kind = kSkip;
  std::string text;
};
// Event-line rules per agent (they log as they go).
AgentLineAction HandleClaudeLine(std::string_view line);
AgentLineAction HandleGeminiLine(std::string_view line);
AgentLineAction HandleCodexLine(std::string_view line);

// The child's environment: this process's own, overlaid with the key entries.
std::vector<std::string> BuildEnvironment(const std::map<std::string, std::string>& env_vars);
// "~/.cuewise-session" (created), or the system's temporary directory.
std::string getProviderTempDir();

struct CLIProviderConfig {
  std::string id, name, binaryName;
  std::vector<ModelInfo> defaultModels;
};

// Thread-safe. mu_ guards status_, binaryPath_ and customModels_. Each request owns its
// process and pipes; request tasks run in tasks_ and end before the provider goes away.
class BaseCLIProvider : public AIProvider {
 public:
  explicit BaseCLIProvider(CLIProviderConfig cfg, Clock& clock = SystemClock());
  ~BaseCLIProvider() override;

  std::string ID() override { return cfg_.id; }
  std::string Name() override { return cfg_.name; }
  ProviderType Type() override { return kTypeCLI; }
  ProviderStatus Status() override;
  Error CheckAvailability() override;
  std::string GetBinaryPath();

  std::vector<ModelInfo> GetModels() override;
  std::vector<ModelInfo> GetDefaultModels() override { return cfg_.defaultModels; }
  void SetCustomModels(std::vector<ModelInfo> models) override;
  std::vector<ModelInfo> GetCustomModels() override;
  std::string GetDefaultModel() override { return ""; }

  Error StartSession(const std::string& interview_id) override;
  Error EndSession() override;
  bool HasActiveSession() override { return session_.HasActiveSession(); }
  SessionInfo GetSessionInfo() override { return session_.GetSessionInfo(); }
  SessionManager& GetSessionManager() override { return session_; }

  Expected<StreamQueue> SendPrompt(const ContextPtr& ctx, const std::string& prompt,
                                   const PromptOptions& opts) override;

 protected:
  // The agent's argument list and whether the prompt goes to standard input.
  struct Invocation {
    std::vector<std::string> args;
    bool prompt_on_stdin = false;
    std::string debug_line;  // the "[DEBUG] Running ..." line
  };
  virtual Invocation buildInvocation(const std::string& path, const std::string& prompt, const std::string& model,
                                     bool resume, const std::string& screenshot) = 0;
  // Line-based agents: the label of their log lines and their event rules.
  virtual const char* label() = 0;  // "Claude", "Gemini", "Codex"
  virtual AgentLineAction handleLine(std::string_view line) = 0;
  virtual bool plainText() { return false; }

 private:
  void readLines(const ContextPtr& ctx, const std::shared_ptr<ChildProcess>& proc, const StreamQueue& out,
                 const ContextPtr& group);
  void readPlain(const ContextPtr& ctx, const std::shared_ptr<ChildProcess>& proc, const StreamQueue& out,
                 const ContextPtr& group);

  CLIProviderConfig cfg_;
  mutable std::shared_mutex mu_;
  ProviderStatus status_ = kStatusUnknown;
  std::string binaryPath_;
  std::vector<ModelInfo> customModels_;
  SessionManager session_;
  TaskGroup tasks_;  // last: its tasks end before the members above go away
};

class ClaudeCLIProvider : public BaseCLIProvider {
 public:
  explicit ClaudeCLIProvider(Clock& clock = SystemClock());

 protected:
  Invocation buildInvocation(const std::string& path, const std::string& prompt, const std::string& model, bool resume,
                             const std::string& screenshot) override;
  const char* label() override { return "Claude"; }
  AgentLineAction handleLine(std::string_view line) override { return HandleClaudeLine(line); }
};

class GeminiCLIProvider : public BaseCLIProvider {
 public:
  explicit GeminiCLIProvider(Clock& clock = SystemClock());

 protected:
  Invocation buildInvocation(const std::string& path, const std::string& prompt, const std::string& model, bool resume,
                             const std::string& screenshot) override;
  const char* label() override { return "Gemini"; }
  AgentLineAction handleLine(std::string_view line) override { return HandleGeminiLine(line); }
};

class CodexCLIProvider : public BaseCLIProvider {
 public:
  explicit CodexCLIProvider(Clock& clock = SystemClock());

 protected:
  Invocation buildInvocation(const std::string& path, const std::string& prompt, const std::string& model, bool resume,
                             const std::string& screenshot) override;
  const char* label() override { return "Codex"; }
  AgentLineAction handleLine(std::string_view line) override { return HandleCodexLine(line); }
};

class CopilotCLIProvider : public BaseCLIProvider {
 public:
  explicit CopilotCLIProvider(Clock& clock = SystemClock());

 protected:
  Invocation buildInvocation(const std::string& path, const std::string& prompt, const std::string& model, bool resume,
                             const std::string& screenshot) override;
  const char* label() override { return "Copilot"; }
  AgentLineAction handleLine(std::string_view) override { return {}; }
  bool plainText() override { return true; }
};

}  // namespace cw::providers
