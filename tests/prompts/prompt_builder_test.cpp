/*
 * Checks the prompt templates built into the program and the functions that fill and join them.
 * FillTemplate replaces placeholders in one pass, so text it inserts is never expanded again.
 * PromptBuilder joins the filled system template, an optional API-context section and a task
 * section chosen by request type, and prints each result between debug markers. formatUserContext
 * renders profile, CV, vacancy and custom-prompt sections. A golden file pins the full shape of a
 * context prompt, and ChatPromptBuilder fills its own template with defaults for an empty language
 * or conversation.
 */
#include "prompts/prompt_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/printer.h"

namespace cw::prompts {
namespace {

class PromptBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = PromptBuilder::New();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    // The builder comes from a factory that can fail; a failure stops each test at the ASSERT with
    // the error text.
    builder_.emplace(std::move(*b));
  }
  std::optional<PromptBuilder> builder_;
  // Output printed during a test goes into capture_, where one test also reads it back.
  PrintCapture capture_;  // keeps the prompt dumps off the test output
};

std::string Tmpl(const char* name) { return *LoadTemplate(name); }

// Each template must load by file name and hold the listed headings and placeholders; a name with
// no template reports a missing file under prompts/.
TEST(PromptTemplates, EveryTemplateIsEmbeddedWithItsPlaceholders) {
  struct Case {
    const char* file;
    std::vector<const char*> must;
  } cases[] = {
      {"system.md",
       {"# Role", "Respond in {{LANGUAGE}}.", "## 1. ANSWER FIRST (Required)", "## 2. HINTS (Optional, in brackets)",
        "[Hint:", "Write as if the candidate will READ THIS ALOUD"}},
      {"conversation.md",
       {"# Conversation\n\n{{CONVERSATION}}", "Do NOT give advice about how to answer. Give THE answer."}},
      {"screenshot.md", {"# Task", "Be direct. No meta-commentary. No restating the question."}},
      {"combined.md", {"{{CONVERSATION}}", "[A screenshot of the candidate's screen is attached]"}},
      {"api_context.md",
       {"# Context Instructions (API Providers)", "IMPORTANT: Only respond to the [CURRENT] section."}},
      {"decision.md", {"## Conversation\n{{CONVERSATION}}", "Answer with ONLY one word: YES or NO"}},
      {"chat.md",
       {"Respond in {{LANGUAGE}}.", "# Conversation Context\n\n{{CONVERSATION_CONTEXT}}",
        "# User's Question\n\n{{USER_QUESTION}}"}},
  };
  for (const auto& c : cases) {
    auto t = LoadTemplate(c.file);
    ASSERT_TRUE(t.has_value()) << c.file;
    for (auto m : c.must) EXPECT_NE(t->find(m), std::string::npos) << c.file << " lacks " << m;
  }
  // The screenshot task never holds the conversation placeholder.
  EXPECT_EQ(Tmpl("screenshot.md").find("{{CONVERSATION}}"), std::string::npos);
  EXPECT_EQ(LoadTemplate("missing.md").error().Text(), "open prompts/missing.md: file does not exist");
}

TEST(FillTemplate, SubstitutesInOnePass) {
  // A replacement that itself holds the placeholder is left as is, because the scan moves past
  // inserted text.
  EXPECT_EQ(FillTemplate("a {{X}} b {{X}}", {{"{{X}}", "{{X}}"}}), "a {{X}} b {{X}}");
  // In "{{{X}}}" the match starts at the second brace, so one brace stays on each side: "{1}".
  EXPECT_EQ(FillTemplate("{{{X}}}", {{"{{X}}", "1"}}), "{1}");
  // {{A}} becomes the literal "{{B}}", which is not replaced again; only the template's own {{B}}
  // becomes b.
  EXPECT_EQ(FillTemplate("{{A}}{{B}}", {{"{{A}}", "{{B}}"}, {"{{B}}", "b"}}), "{{B}}b");
  // An unclosed "{{" is copied through unchanged.
  EXPECT_EQ(FillTemplate("no placeholders {{", {{"{{X}}", "1"}}), "no placeholders {{");
}

TEST(FormatConversation, LinesOrPlaceholder) {
  // An empty conversation gives a placeholder line; otherwise each turn becomes "[speaker]: text"
  // plus a newline.
  EXPECT_EQ(FormatConversation({}), "(No conversation yet)");
  EXPECT_EQ(FormatConversation({{"Interviewer", "Why Go?"}, {"Me", "Speed."}}),
            "[Interviewer]: Why Go?\n[Me]: Speed.\n");
}

TEST_F(PromptBuilderTest, TaskSectionsByType) {
  // Every prompt starts with the system template, with its language filled in, followed by a blank
  // line.
  const std::string sys = FillTemplate(Tmpl("system.md"), {{"{{LANGUAGE}}", "German"}}) + "\n\n";
  const std::string conv = "[Interviewer]: Q?\n";
  struct Case {
    std::string type;
    std::string want_task;
  } cases[] = {
      {"conversation", FillTemplate(Tmpl("conversation.md"), {{"{{CONVERSATION}}", conv}})},
      {"combined", FillTemplate(Tmpl("combined.md"), {{"{{CONVERSATION}}", conv}})},
      {"screenshot", Tmpl("screenshot.md")},
      {"", ""},
      {"bogus", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(builder_->BuildPrompt(c.type, conv, "German", nullptr, nullptr), sys + c.want_task) << c.type;
  }
  // The api-context section stays even where the task drops the conversation.
  std::string with = builder_->BuildPromptWithContext("screenshot", {"old"}, conv, "German", nullptr, nullptr);
  EXPECT_EQ(with, sys + Tmpl("api_context.md") + "\n\n" + Tmpl("screenshot.md"));
  EXPECT_EQ(builder_->BuildPromptWithContext("", {}, conv, "German", nullptr, nullptr),
            sys + Tmpl("api_context.md") + "\n\n");
}

TEST_F(PromptBuilderTest, ContextBlock) {
  // Pulls out the text between the conversation heading and the instructions heading; 16 is the
  // length of "# Conversation\n\n".
  auto block = [&](const std::vector<std::string>& bunches) {
    std::string p =
        builder_->BuildPromptWithContext("conversation", bunches, "[Me]: now\n", "English", nullptr, nullptr);
    auto at = p.find("# Conversation\n\n");
    auto end = p.find("\n\n# Instructions");
    return p.substr(at + 16, end - at - 16);
  };
  EXPECT_EQ(block({}), "[CURRENT]\n[Me]: now\n");
  // Each earlier bunch is numbered from 1 under [CONTEXT] and followed by a blank line; the live
  // conversation always follows [CURRENT].
  EXPECT_EQ(block({"a\n", "b\n", "c\n"}),
            "[CONTEXT]\n--- Batch 1 ---\na\n\n--- Batch 2 ---\nb\n\n--- Batch 3 ---\nc\n\n[CURRENT]\n[Me]: now\n");
}

TEST_F(PromptBuilderTest, InsertedTextIsNeverExpanded) {
  std::string conv = "[Interviewer]: say {{LANGUAGE}} and {{CONVERSATION}}\n";
  // Placeholders inside the language and the conversation reach the prompt literally: the language
  // slot shows {{CONVERSATION}} and the transcript appears verbatim.
  std::string p = builder_->BuildPrompt("conversation", conv, "{{CONVERSATION}}", nullptr, nullptr);
  EXPECT_NE(p.find("Respond in {{CONVERSATION}}."), std::string::npos);
  EXPECT_NE(p.find(conv), std::string::npos);
  EXPECT_EQ(builder_->BuildDecisionPrompt("[Me]: {{CONVERSATION}}\n"),
            FillTemplate(Tmpl("decision.md"), {{"{{CONVERSATION}}", "[Me]: {{CONVERSATION}}\n"}}));
  EXPECT_NE(builder_->BuildDecisionPrompt(FormatConversation({})).find("## Conversation\n(No conversation yet)"),
            std::string::npos);
}

TEST_F(PromptBuilderTest, PrintsThePromptBetweenMarkers) {
  capture_.Clear();
  std::string p = builder_->BuildPrompt("conversation", "x", "English", nullptr, nullptr);
  // The plain prompt is printed whole between the two markers, each on its own line.
  EXPECT_EQ(capture_.Text(), "[DEBUG] === FINAL PROMPT TO AI ===\n" + p + "\n[DEBUG] === END PROMPT ===\n");
  capture_.Clear();
  builder_->BuildPromptWithContext("conversation", {}, "x", "English", nullptr, nullptr);
  // The context variant uses its own opening marker.
  EXPECT_TRUE(capture_.Text().starts_with("[DEBUG] === FINAL PROMPT TO AI (with context) ===\n"));
}

TEST(UserContext, Sections) {
  // A prompt id mapped to true is left out, so all_off hides both prompts and one_off keeps only
  // the second.
  ContextToggles all_off{{{"p1", true}, {"p2", true}}};
  ContextToggles one_off{{{"p1", true}, {"p2", false}}};
  UserContext years_only;
  years_only.profile.emplace();
  years_only.profile->YearsExperience = 7;
  UserContext empty_vacancy;
  empty_vacancy.vacancy = Vacancy{};
  UserContext prompts_only;
  prompts_only.Prompts = {{"p1", "One", "first"}, {"p2", "Two", "second"}};
  UserContext empty_cv;
  empty_cv.cv = CV{"cv.pdf", ""};
  struct Case {
    const char* name;
    const UserContext* ctx;
    const ContextToggles* toggles;
    std::string want;
  } cases[] = {
      {"absent", nullptr, nullptr, ""},
      {"years only", &years_only, nullptr, ""},
      {"empty cv", &empty_cv, nullptr, ""},
      {"empty vacancy", &empty_vacancy, nullptr, "# Target Position\n\n**Title:** \n**Company:** "},
      {"all prompts off", &prompts_only, &all_off, "# Custom Instructions"},
      {"one prompt off", &prompts_only, &one_off, "# Custom Instructions\n\n## Two\n\nsecond"},
      {"no toggles", &prompts_only, nullptr, "# Custom Instructions\n\n## One\n\nfirst\n\n## Two\n\nsecond"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatUserContext(c.ctx, c.toggles), c.want) << c.name;
}

// Reads the whole golden file; a missing file reads as empty, so the comparison fails.
std::string ReadGolden(const std::string& name) {
  std::ifstream f(std::string(CW_PROMPTS_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The whole shape of a context prompt with every section of the user context.
TEST_F(PromptBuilderTest, FullPromptGolden) {
  UserContext ctx;
  ctx.profile = Profile{"Ada Lovelace", "Engineer", {"C++", "Go"}, "Lead", "Acme", 12};
  ctx.cv = CV{"ada.pdf", "Ten years of systems work."};
  ctx.Projects = {{"Engine", "Acme", "Author", "Analytical engine", {"Brass", "Steam"}}, {"Notes", "", "", "", {}}};
  ctx.vacancy = Vacancy{"Staff Engineer", "Initech", "Build things", "", "Remote"};
  ctx.Prompts = {{"p1", "Tone", "Be calm."}};
  std::string got = builder_->BuildPromptWithContext("combined", {"[Interviewer]: Hi\n"},
                                                     FormatConversation({{"Interviewer", "What is RAII?"}}), "English",
                                                     &ctx, nullptr);
  // Setting CW_UPDATE_GOLDEN rewrites the golden file from the current output before comparing, so
  // the file can be refreshed and its diff inspected.
  if (std::getenv("CW_UPDATE_GOLDEN")) {
    std::ofstream(std::string(CW_PROMPTS_GOLDEN_DIR) + "/full_context_prompt.txt", std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadGolden("full_context_prompt.txt"));
}

TEST(ChatPrompt, FillsDefaults) {
  ChatPromptBuilder b("L={{LANGUAGE}} C={{CONVERSATION_CONTEXT}} Q={{USER_QUESTION}}");
  // An empty conversation gets the placeholder and an empty language gets English; the question's
  // own {{LANGUAGE}} is not expanded.
  EXPECT_EQ(b.BuildPrompt("why {{LANGUAGE}}?", "", ""), "L=English C=(No conversation yet) Q=why {{LANGUAGE}}?");
  EXPECT_EQ(b.BuildPrompt("q", "[Me]: {{USER_QUESTION}}\n", "French"), "L=French C=[Me]: {{USER_QUESTION}}\n Q=q");
  auto real = ChatPromptBuilder::New();
  ASSERT_TRUE(real.has_value());
  // The built-in chat template fills its language line the same way.
  EXPECT_NE(real->BuildPrompt("q", "", "Spanish").find("Respond in Spanish."), std::string::npos);
}

}  // namespace
}  // namespace cw::prompts
