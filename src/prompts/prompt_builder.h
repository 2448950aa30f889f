#pragma once
// Interview, decision and chat prompts, filled from the templates compiled into the program.
// PromptBuilder holds only immutable texts: safe to use from any thread without locking.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cw::prompts {

// Names the task section of an interview prompt: "conversation", "screenshot" or "combined".
using PromptType = std::string;
inline constexpr std::string_view kPromptConversation = "conversation";
inline constexpr std::string_view kPromptScreenshot = "screenshot";
inline constexpr std::string_view kPromptCombined = "combined";

inline constexpr std::string_view kNoConversation = "(No conversation yet)";

// The user's switches for the custom instructions of the interview context.
struct ContextToggles {
  std::map<std::string, bool> DisabledPrompts;  // prompt id -> true when turned off
};

// The interview context as cached from the backend; any part may be absent.
struct Profile {
  std::string FullName, Headline;
  std::vector<std::string> Skills;
  std::string CurrentRole, CurrentCompany;
  int YearsExperience = 0;
};
struct CV {
  std::string Name, Content;
};
struct Project {
  std::string Name, Company, Role, Description;
  std::vector<std::string> TechStack;
};
struct Vacancy {
  std::string Title, Company, Description, Requirements, Notes;
};
struct CustomPrompt {
  std::string ID, Name, Content;
};
struct UserContext {
  std::optional<Profile> profile;
  std::optional<CV> cv;
  std::vector<Project> Projects;
  std::optional<Vacancy> vacancy;
  std::vector<CustomPrompt> Prompts;
};

// One line of a transcript: speaker label ("Interviewer", "Me") and text.
struct ConversationLine {
  std::string Speaker;
  std::string Text;
};

// "[speaker]: text\n" per entry, or "(No conversation yet)" for none.
std::string FormatConversation(const std::vector<ConversationLine>& entries);
// The same for any entry type with Speaker and Text members.
template <class Entries>
std::string FormatConversationOf(const Entries& entries) {
  std::vector<ConversationLine> lines;
  for (const auto& e : entries) lines.push_back({e.Speaker, e.Text});
  return FormatConversation(lines);
}

// The user context as Markdown (possibly empty); trailing newlines removed.
std::string formatUserContext(const UserContext* ctx, const ContextToggles* toggles);

// Replaces every occurrence of each placeholder in one pass over the template: inserted
// text is never scanned again.
std::string FillTemplate(std::string_view tmpl,
                         const std::vector<std::pair<std::string_view, std::string_view>>& values);

// An embedded template's text by file name ("system.md"); error when missing.
Expected<std::string> LoadTemplate(std::string_view name);
// The chat template, or the read error unchanged.
Expected<std::string> LoadChatPrompt();

class PromptBuilder {
 public:
  static Expected<PromptBuilder> New();

  std::string BuildPrompt(std::string_view type, std::string_view conversation, std::string_view language,
                          const UserContext* ctx, const ContextToggles* toggles) const;
  // bunches: earlier batches, oldest first.
  std::string BuildPromptWithContext(std::string_view type, const std::vector<std::string>& bunches,
                                     std::string_view conversation, std::string_view language, const UserContext* ctx,
                                     const ContextToggles* toggles) const;
  std::string BuildDecisionPrompt(std::string_view conversation) const;

 private:
  PromptBuilder() = default;
  std::string head(std::string_view language, const UserContext* ctx, const ContextToggles* toggles) const;
  const std::string& task(std::string_view type) const;

  std::string systemPrompt, conversationPrompt, screenshotPrompt, combinedPrompt, apiContextPrompt, decisionPrompt;
};

// The chat assistant's prompt builder, holding the chat template.
class ChatPromptBuilder {
 public:
  static Expected<ChatPromptBuilder> New();
  explicit ChatPromptBuilder(std::string tmpl) : chatPrompt(std::move(tmpl)) {}
  // Empty language -> "English"; empty transcript -> "(No conversation yet)".
  std::string BuildPrompt(std::string_view question, std::string_view transcript, std::string_view language) const;

 private:
  std::string chatPrompt;
};

}  // namespace cw::prompts
