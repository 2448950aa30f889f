// Command-line agents played by small shell scripts the tests write.
#include "providers/cli_provider.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/printer.h"

namespace cw::providers {
namespace {

namespace fs = std::filesystem;

// Counts the entries under /proc/self/fd, which is Linux-specific. The directory descriptor the
// iterator opens is counted too, but it shows up in the SetUp count and the TearDown count alike,
// so the two still compare equally.
int CountOpenFds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Reads the whole file as bytes. A missing or unreadable file gives an empty string, and the
// recorder helpers below rely on that.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Alive means running or a zombie nobody reaped.
bool ProcessExists(int pid) {
  // An empty read means there is no /proc entry for the pid, so it is reported as gone.
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The state letter sits two characters after the last ')'. The command name in parentheses may
  // itself contain ')' or spaces, so the search runs from the end.
  auto close = stat.rfind(')');
  // A state of Z or X returns false, as does a line too short to hold a state letter after the
  // parenthesis.
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Tagged transcript of one stream. err keeps the last error chunk seen, so callers can test its
// identity with Is.
struct Drained {
  std::vector<std::string> items;
  Error err;
};
// Receives until Recv returns nothing. Err is checked before Done, so a chunk carrying both is
// recorded as "err:" only.
Drained Drain(const StreamQueue& q) {
  Drained d;
  while (auto c = q->Recv()) {
    if (c->Err) {
      d.err = c->Err;
      d.items.push_back("err:" + c->Err.Text());
    } else if (c->Done) {
      d.items.push_back("done");
    } else {
      d.items.push_back("t:" + c->Text);
    }
  }
  return d;
}

// Each test gets a private root with bin and home directories. bin is put first on PATH so the
// providers find the scripts written here, and HOME points at home so the session directory is
// created inside the root.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs and different tests from sharing a directory.
    root_ = fs::path(::testing::TempDir()) / ("agents-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same pid and name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    // A null getenv result is stored as an empty string, which TearDown then sets back.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    // The baseline is taken after setup, before any provider runs, so TearDown compares only what
    // the test opened.
    fds_before_ = CountOpenFds();
  }
  // waitpid(-1, ..., WNOHANG) returns -1 only when the process has no children at all. A zombie
  // would make it return a pid, and a running child would make it return 0.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::setenv("HOME", old_home_.c_str(), 1);
    // No child left behind, reaped or not, and no descriptor left open.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // Any pipe a provider leaves open shows up as a higher count than the SetUp baseline.
    EXPECT_EQ(CountOpenFds(), fds_before_);
  }
  // Writes an agent script that records its arguments (NUL-separated), working directory and
  // standard input (Codex) before running body.
  void WriteAgent(const std::string& name, const std::string& body, bool executable = true) {
    // The script goes in bin, where the PATH set in SetUp will find it.
    fs::path p = root_ / "bin" / name;
    std::ofstream f(p);
    // printf '%s\0' per argument keeps arguments with spaces intact, and the redirect covers the
    // whole loop. $$ is the shell's own pid, which the cancellation test reads back. REC_DIR comes
    // from Opts, so without Opts the recorder writes fail.
    f << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$REC_DIR/" << name << ".args\"\n"
      << "pwd > \"$REC_DIR/" << name << ".cwd\"\n"
      << "echo $$ > \"$REC_DIR/" << name << ".pid\"\n"
      << body << "\n";
    // Closing flushes the script before its mode changes and before any provider executes it.
    f.close();
    // 0644 yields a file that is found but not executable, as the availability test needs.
    fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
  }
  // Splits the recorded arguments on NUL. Text after the last NUL is dropped, and a missing record
  // gives an empty vector.
  std::vector<std::string> Args(const std::string& name) {
    std::string raw = Slurp(root_ / (name + ".args"));
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i)
      if (raw[i] == '\0') {
        v.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    return v;
  }
  // Every prompt the tests send through Opts carries REC_DIR, so the scripts learn where to write
  // their records.
  PromptOptions Opts(PromptOptions o = {}) {
    o.EnvVars["REC_DIR"] = root_.string();
    return o;
  }
  // EXPECT rather than ASSERT, so a failed check still returns the provider and the test goes on.
  template <class P>
  std::unique_ptr<P> Make() {
    auto p = std::make_unique<P>();
    EXPECT_TRUE(p->CheckAvailability().ok());
    return p;
  }

  // Captures printed log lines for the Contains checks.
  PrintCapture out_;
  fs::path root_;
  std::string old_path_, old_home_;
  int fds_before_ = 0;
};

TEST_F(AgentTest, ClaudeArgumentsEventsAndResume) {
  // The stream mixes an init event, an assistant message whose tool_use part must be ignored, a
  // blank line, a non-JSON line and a result. Only "Hello" is expected, and only once.
  WriteAgent("claude", R"(cat <<'EOF'
{"type":"system","subtype":"init"}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","text":"x"},{"type":"text","text":"Hello"}]}}

not json
{"type":"result","result":"Hello"}
EOF)");
  auto claude = Make<ClaudeCLIProvider>();
  // Starting a session does not make the first request a resume. Only the second request gets
  // --continue, and that second request drops the model and the screenshot.
  claude->StartSession("s1");
  auto q = claude->SendPrompt(Context::Background(), "the prompt",
                              Opts({.Model = "sonnet", .ScreenshotPath = "/tmp/shot.png"}));
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(Drain(*q).items, (std::vector<std::string>{"t:Hello", "done"}));
  // The screenshot path goes in as a positional argument before the prompt.
  EXPECT_EQ(Args("claude"), (std::vector<std::string>{"--print", "--verbose", "--output-format", "stream-json",
                                                      "--model", "sonnet", "/tmp/shot.png", "the prompt"}));
  EXPECT_EQ(Slurp(root_ / "claude.cwd"), (root_ / "home" / ".cuewise-session").string() + "\n");
  std::string path = claude->GetBinaryPath();
  // The logged command line lists every argument except the prompt.
  EXPECT_TRUE(out_.Contains("[DEBUG] Running Claude CLI: " + path +
                            " [--print --verbose --output-format stream-json --model sonnet /tmp/shot.png]\n"));
  EXPECT_TRUE(out_.Contains("[STREAM] Claude: command finished, err=<nil>\n"));

  q = claude->SendPrompt(Context::Background(), "again", Opts());
  ASSERT_TRUE(q.has_value());
  Drain(*q);
  EXPECT_EQ(Args("claude"), (std::vector<std::string>{"--print", "--verbose", "--output-format", "stream-json",
                                                      "--continue", "again"}));
  // On the second request the log reports isResume=true together with requestCount=1.
  EXPECT_TRUE(out_.Contains("[SESSION] Request: provider=claude-cli, isResume=true, requestCount=1\n"));
}

TEST_F(AgentTest, GeminiCodexAndCopilotArguments) {
  WriteAgent("gemini", R"(echo '{"type":"message","role":"assistant","content":"G"}')");
  WriteAgent("codex", R"(cat > "$REC_DIR/codex.stdin"
echo '{"type":"item.completed","item":{"type":"agent_message","text":"C"}}')");
  WriteAgent("copilot", R"(printf 'plain answer')");
  auto gemini = Make<GeminiCLIProvider>();
  auto codex = Make<CodexCLIProvider>();
  auto copilot = Make<CopilotCLIProvider>();

  // Gemini receives no screenshot argument, and the model goes in with -m.
  auto q =
      gemini->SendPrompt(Context::Background(), "gp", Opts({.Model = "gemini-2.5-pro", .ScreenshotPath = "/s.png"}));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(Drain(*q).items, (std::vector<std::string>{"t:G", "done"}));
  EXPECT_EQ(Args("gemini"), (std::vector<std::string>{"-m", "gemini-2.5-pro", "-o", "stream-json", "gp"}));
  // As with Claude, g1 is a fresh request and only g2 gets --resume latest, without the model.
  gemini->StartSession("s");
  Drain(*gemini->SendPrompt(Context::Background(), "g1", Opts()));
  Drain(*gemini->SendPrompt(Context::Background(), "g2", Opts()));
  EXPECT_EQ(Args("gemini"), (std::vector<std::string>{"-o", "stream-json", "--resume", "latest", "g2"}));

  // The prompt reaches Codex on standard input, not as an argument. The 3000-character prompt
  // checks that all of it arrives.
  std::string long_prompt(3000, 'p');
  q = codex->SendPrompt(Context::Background(), long_prompt, Opts({.Model = "gpt-5.2", .ScreenshotPath = "/s.png"}));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(Drain(*q).items, (std::vector<std::string>{"t:C", "done"}));
  EXPECT_EQ(Args("codex"), (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--model", "gpt-5.2",
                                                     "--image", "/s.png"}));
  EXPECT_EQ(Slurp(root_ / "codex.stdin"), long_prompt);
  codex->StartSession("s");
  Drain(*codex->SendPrompt(Context::Background(), "c1", Opts()));
  // On a resumed request the model and --image are left out even though they are passed, and "-"
  // stands for the prompt read from standard input.
  Drain(*codex->SendPrompt(Context::Background(), "c2", Opts({.Model = "gpt-5.2", .ScreenshotPath = "/s.png"})));
  EXPECT_EQ(Args("codex"),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "resume", "--last", "-"}));
  EXPECT_EQ(Slurp(root_ / "codex.stdin"), "c2");

  std::string prompt(60, 'q');
  copilot->StartSession("s");
  Drain(*copilot->SendPrompt(Context::Background(), "first", Opts()));
  q = copilot->SendPrompt(Context::Background(), prompt, Opts({.Model = "gpt-5"}));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(Drain(*q).items, (std::vector<std::string>{"t:plain answer", "done"}));
  // Copilot puts --continue before -p, passes the prompt as an argument, and the log shows it as
  // [prompt].
  EXPECT_EQ(Args("copilot"), (std::vector<std::string>{"--continue", "-p", prompt, "--model", "gpt-5"}));
  EXPECT_TRUE(out_.Contains("[DEBUG] Running Copilot CLI: " + copilot->GetBinaryPath() +
                            " [--continue -p [prompt] --model gpt-5]\n"));
}

// Maps the agent's exit to the stream's last item. A nonzero exit with standard error yields
// "<agent> error: <trimmed stderr>" in place of done. A nonzero exit with empty standard error
// still ends in done. An error event ends the stream at once, so "late" never arrives and the
// sleeping script must be stopped for TearDown to pass. A result with is_error true becomes
// "claude: <result>". The same result with is_error false stays done despite exit 1.
TEST_F(AgentTest, ExitMapping) {
  struct Case {
    std::string script;
    std::vector<std::string> want;
  } cases[] = {
      {"echo '{\"type\":\"text\",\"text\":\"part\"}'; echo '  boom  ' >&2; exit 3",
       {"t:part", "err:claude error: boom"}},
      {"echo '{\"type\":\"text\",\"text\":\"part\"}'; exit 3", {"t:part", "done"}},
      {"echo '{\"type\":\"error\",\"content\":\"quota\"}'; echo '{\"type\":\"text\",\"text\":\"late\"}'; sleep 30",
       {"err:claude: quota"}},
      // Not signed in: the final record carries the failure, standard error stays empty.
      {"echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":true,"
       "\"result\":\"Not logged in \xC2\xB7 Please run /login\"}'; exit 1",
       {"err:claude: Not logged in \xC2\xB7 Please run /login"}},
      {"echo '{\"type\":\"text\",\"text\":\"ok\"}'; echo '{\"type\":\"result\",\"is_error\":false,"
       "\"result\":\"ok\"}'; exit 1",
       {"t:ok", "done"}},
  };
  for (const auto& c : cases) {
    // Each case rewrites the script and uses a fresh provider, so no state carries over between
    // cases.
    WriteAgent("claude", c.script);
    auto claude = Make<ClaudeCLIProvider>();
    auto q = claude->SendPrompt(Context::Background(), "p", Opts());
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(Drain(*q).items, c.want) << c.script;
  }
  WriteAgent("copilot", "printf 'x'; echo 'denied' >&2; exit 1");
  auto copilot = Make<CopilotCLIProvider>();
  EXPECT_EQ(Drain(*copilot->SendPrompt(Context::Background(), "p", Opts())).items,
            (std::vector<std::string>{"t:x", "err:copilot error: denied"}));
}

// Cancelling kills the agent and everything it started, and reports the cancellation.
TEST_F(AgentTest, CancellationKillsTheProcessGroup) {
  // The backgrounded sleep is a grandchild of the provider. Its pid is recorded so the test can
  // check that it dies with the agent.
  WriteAgent("gemini", R"(sleep 60 &
echo $! > "$REC_DIR/grandchild.pid"
echo '{"type":"message","role":"assistant","content":"first"}'
sleep 60
echo '{"type":"message","role":"assistant","content":"never"}')");
  WriteAgent("copilot", R"(printf 'first'; sleep 60; printf 'never')");
  auto gemini = Make<GeminiCLIProvider>();
  auto copilot = Make<CopilotCLIProvider>();
  // Both agents go through the same cancel sequence. One uses JSON events and one uses plain
  // output.
  for (AIProvider* p : std::vector<AIProvider*>{gemini.get(), copilot.get()}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto q = p->SendPrompt(ctx, "p", Opts());
    ASSERT_TRUE(q.has_value());
    // Waiting for the first chunk makes sure the agent is running and past its recorder lines
    // before cancel is called.
    auto first = (*q)->Recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Text, "first");
    int pid = std::stoi(Slurp(root_ / (p->ID() == "gemini-cli" ? "gemini.pid" : "copilot.pid")));
    auto t0 = std::chrono::steady_clock::now();
    cancel();
    auto d = Drain(*q);
    // The scripts sleep for 60 seconds, so finishing within 5 seconds shows the agent was killed
    // rather than left to exit on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Only the cancellation error is expected, with no "never" text and no done.
    EXPECT_EQ(d.items, (std::vector<std::string>{"err:context canceled"})) << p->ID();
    EXPECT_TRUE(d.err.Is(ErrCanceled()));
    EXPECT_FALSE(ProcessExists(pid));
  }
  // Only the Gemini script writes this record.
  int grandchild = std::stoi(Slurp(root_ / "grandchild.pid"));
  EXPECT_FALSE(ProcessExists(grandchild));
}

TEST_F(AgentTest, OverlongLineTerminatesTheAgent) {
  // The script reads all of standard input first so the prompt write does not block. It then
  // prints one 1,100,000-byte line and sleeps. The earlier text is kept, the stream ends in done
  // rather than an error, the log shows the agent was killed, and all of this happens well before
  // the sleep would end.
  WriteAgent("codex", R"(cat > /dev/null
echo '{"type":"text","text":"before"}'
head -c 1100000 /dev/zero | tr '\0' 'x'
echo
sleep 60)");
  auto codex = Make<CodexCLIProvider>();
  auto t0 = std::chrono::steady_clock::now();
  auto q = codex->SendPrompt(Context::Background(), "p", Opts());
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(Drain(*q).items, (std::vector<std::string>{"t:before", "done"}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(out_.Contains("[STREAM] Codex: command finished, err=signal: killed\n"));
}

// With no claude on PATH the check fails, and SendPrompt refuses without starting anything. No
// request is counted.
TEST_F(AgentTest, AvailabilityFollowsThePath) {
  auto claude = std::make_unique<ClaudeCLIProvider>();
  EXPECT_EQ(claude->CheckAvailability().Text(), "exec: \"claude\": executable file not found in $PATH");
  EXPECT_EQ(claude->SendPrompt(Context::Background(), "p", {}).error().Text(), "claude CLI not available");
  EXPECT_EQ(claude->GetSessionInfo().RequestCount, 0);
  // A file that is found but not executable still fails the check.
  WriteAgent("claude", "exit 0", /*executable=*/false);
  EXPECT_FALSE(claude->CheckAvailability().ok());
  WriteAgent("claude", "exit 0");
  EXPECT_TRUE(claude->CheckAvailability().ok());
  EXPECT_EQ(claude->Status(), "available");
  // The resolved path is the script's full path inside the test's bin directory.
  EXPECT_EQ(claude->GetBinaryPath(), (root_ / "bin" / "claude").string());
}

// The binary disappears after the availability check passed. The start then fails synchronously as
// an error instead of a queue, yet the request has already been counted.
TEST_F(AgentTest, StartFailureIsImmediate) {
  WriteAgent("claude", "exit 0");
  auto claude = Make<ClaudeCLIProvider>();
  fs::remove(root_ / "bin" / "claude");
  auto q = claude->SendPrompt(Context::Background(), "p", Opts());
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().Text().starts_with("failed to start claude: fork/exec ")) << q.error().Text();
  EXPECT_EQ(claude->GetSessionInfo().RequestCount, 1);
}

}  // namespace
}  // namespace cw::providers
