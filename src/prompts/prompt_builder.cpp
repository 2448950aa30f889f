/*
 * Assembles the text prompts sent to the model from templates embedded in the program.
 * PromptBuilder::New loads six templates once; BuildPrompt and BuildPromptWithContext then stack
 * the system template with {{LANGUAGE}} filled, the Markdown user context from formatUserContext
 * and, for the context variant, the API-context template, ahead of the task template picked by
 * type with {{CONVERSATION}} filled. BuildDecisionPrompt fills only the decision template.
 * ChatPromptBuilder fills three placeholders of the chat template. FillTemplate is the one
 * substitution routine all of them use.
 */
#include "prompts/prompt_builder.h"

#include "base/embedded.h"
#include "base/gofmt.h"
#include "base/printer.h"

namespace cw {
extern const EmbeddedFile kPromptFiles[];
}

namespace cw::prompts {

namespace {

// Puts sep only between items, so an empty vector gives "" and one item gives itself; e.g.
// {"C++","Go"} with ", " gives "C++, Go".
std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Prints the title line, the whole prompt, then the closing marker, in that order.
void PrintFinal(std::string_view title, const std::string& prompt) {
  Println(title);
  Println(prompt);
  Println("[DEBUG] === END PROMPT ===");
}

}  // namespace

// Each entry becomes "[Speaker]: Text" plus a newline, so the result ends in a newline; an empty
// list gives the kNoConversation text instead of "".
std::string FormatConversation(const std::vector<ConversationLine>& entries) {
  if (entries.empty()) return std::string(kNoConversation);
  std::string out;
  for (const auto& e : entries) out += Sprintf("[%s]: %s\n", e.Speaker, e.Text);
  return out;
}

// Scans left to right for "{{". At each hit it copies the text before it, then tries the keys in
// the given order and appends the value of the first key whose full text matches there, resuming
// just after that key. Values go straight to out and are never rescanned. Example: "Hi {{NAME}}!"
// with {"{{NAME}}","Bo"}: "Hi " is copied, the key matches at 3, i becomes 11, no further "{{" is
// found, and "!" is appended, giving "Hi Bo!".
std::string FillTemplate(std::string_view tmpl,
                         const std::vector<std::pair<std::string_view, std::string_view>>& values) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t next = tmpl.find("{{", i);
    // No placeholder left: the remaining text is copied after the loop.
    if (next == std::string_view::npos) break;
    out.append(tmpl.substr(i, next - i));
    bool replaced = false;
    for (const auto& [key, value] : values) {
      // substr stops at the template's end, so a key longer than the remaining text just compares
      // unequal.
      if (tmpl.substr(next, key.size()) == key) {
        out.append(value);
        i = next + key.size();
        replaced = true;
        break;
      }
    }
    // An unknown "{{" emits one '{' and resumes one character later, so in "{{{X}}" the key
    // "{{X}}" can still match at the second brace.
    if (!replaced) {
      out.push_back('{');
      i = next + 1;
    }
  }
  // Copies the tail after the last placeholder; when the loop consumed everything, i equals the
  // size and nothing is added.
  if (i < tmpl.size()) out.append(tmpl.substr(i));
  return out;
}

// Writes Markdown sections in a fixed order: candidate background, CV, projects, target position,
// custom instructions, each only when it has content. A null ctx gives "", and a null toggles
// keeps every custom instruction.
std::string formatUserContext(const UserContext* ctx, const ContextToggles* toggles) {
  if (!ctx) return "";
  std::string b;
  // The background heading needs a non-empty name, headline, role, company or skill list; a
  // positive YearsExperience alone does not produce it.
  if (const auto& p = ctx->profile; p && (!p->FullName.empty() || !p->Headline.empty() || !p->CurrentRole.empty() ||
                                          !p->CurrentCompany.empty() || !p->Skills.empty())) {
    b += "# Candidate Background\n\n";
    if (!p->FullName.empty()) b += Sprintf("**Name:** %s\n", p->FullName);
    if (!p->Headline.empty()) b += Sprintf("**Headline:** %s\n", p->Headline);
    if (!p->CurrentRole.empty()) b += Sprintf("**Current Role:** %s\n", p->CurrentRole);
    if (!p->CurrentCompany.empty()) b += Sprintf("**Current Company:** %s\n", p->CurrentCompany);
    if (p->YearsExperience > 0) b += Sprintf("**Years of Experience:** %d\n", p->YearsExperience);
    if (!p->Skills.empty()) b += Sprintf("**Skills:** %s\n", Join(p->Skills, ", "));
    b += "\n";
  }
  if (ctx->cv && !ctx->cv->Content.empty()) {
    b += Sprintf("# CV: %s\n\n", ctx->cv->Name);
    b += ctx->cv->Content;
    b += "\n\n";
  }
  if (!ctx->Projects.empty()) {
    b += "# Relevant Projects\n\n";
    for (const auto& pr : ctx->Projects) {
      b += Sprintf("- **%s**", pr.Name);
      if (!pr.Company.empty()) b += Sprintf(" at %s", pr.Company);
      if (!pr.Role.empty()) b += Sprintf(" (%s)", pr.Role);
      b += "\n";
      if (!pr.Description.empty()) b += Sprintf("  %s\n", pr.Description);
      if (!pr.TechStack.empty()) b += Sprintf("  Tech: %s\n", Join(pr.TechStack, ", "));
    }
    b += "\n";
  }
  // Any present vacancy gets a heading, and its Title and Company are printed even when empty.
  if (const auto& v = ctx->vacancy) {
    b += "# Target Position\n\n";
    b += Sprintf("**Title:** %s\n", v->Title);
    b += Sprintf("**Company:** %s\n", v->Company);
    if (!v->Description.empty()) b += Sprintf("**Description:** %s\n", v->Description);
    if (!v->Requirements.empty()) b += Sprintf("**Requirements:** %s\n", v->Requirements);
    if (!v->Notes.empty()) b += Sprintf("**Notes:** %s\n", v->Notes);
    b += "\n";
  }
  if (!ctx->Prompts.empty()) {
    b += "# Custom Instructions\n\n";
    for (const auto& p : ctx->Prompts) {
      // A prompt is left out only when its ID maps to true in DisabledPrompts; a false entry or no
      // entry keeps it. The heading is still written when every prompt is left out.
      if (toggles) {
        auto it = toggles->DisabledPrompts.find(p.ID);
        if (it != toggles->DisabledPrompts.end() && it->second) continue;
      }
      b += Sprintf("## %s\n\n%s\n\n", p.Name, p.Content);
    }
  }
  while (!b.empty() && b.back() == '\n') b.pop_back();
  // Trailing newlines were stripped just above, so callers add their own separators, as head does
  // with "\n\n".
  return b;
}

// Looks the name up as "prompts/<name>" in kPromptFiles and returns a copy of its bytes; a missing
// entry gives an error naming that path.
Expected<std::string> LoadTemplate(std::string_view name) {
  std::string path = "prompts/" + std::string(name);
  const EmbeddedFile* f = FindEmbedded(kPromptFiles, path);
  if (!f) return Fail(Errorf("open %s: file does not exist", path));
  return std::string(f->data, f->size);
}

Expected<std::string> LoadChatPrompt() { return LoadTemplate("chat.md"); }

// Loads the templates through a table of file, label and destination member. The first failure
// returns an error naming that template, so New never returns a builder with some templates
// missing.
Expected<PromptBuilder> PromptBuilder::New() {
  PromptBuilder b;
  struct Slot {
    const char* file;
    const char* what;
    std::string* dst;
  };
  const Slot slots[] = {{"system.md", "system", &b.systemPrompt},
                        {"conversation.md", "conversation", &b.conversationPrompt},
                        {"screenshot.md", "screenshot", &b.screenshotPrompt},
                        {"combined.md", "combined", &b.combinedPrompt},
                        {"api_context.md", "api context", &b.apiContextPrompt},
                        {"decision.md", "decision", &b.decisionPrompt}};
  for (const auto& s : slots) {
    auto t = LoadTemplate(s.file);
    if (!t) return Fail(Errorf("failed to load %s prompt: %w", s.what, t.error()));
    *s.dst = std::move(*t);
  }
  Println("[DEBUG] Prompt templates loaded successfully");
  return b;
}

// Compares the type with the three kPrompt constants; any other type gets a static empty string,
// which keeps the returned reference valid and leaves the prompt ending after the head.
const std::string& PromptBuilder::task(std::string_view type) const {
  static const std::string kEmpty;
  if (type == kPromptConversation) return conversationPrompt;
  if (type == kPromptScreenshot) return screenshotPrompt;
  if (type == kPromptCombined) return combinedPrompt;
  return kEmpty;
}

// Shared by both interview builders: the filled system template, a blank line, then the user
// context and a blank line only when there is any.
std::string PromptBuilder::head(std::string_view language, const UserContext* ctx,
                                const ContextToggles* toggles) const {
  std::string out = FillTemplate(systemPrompt, {{"{{LANGUAGE}}", language}});
  out += "\n\n";
  std::string u = formatUserContext(ctx, toggles);
  if (!u.empty()) out += u + "\n\n";
  return out;
}

std::string PromptBuilder::BuildPrompt(std::string_view type, std::string_view conversation, std::string_view language,
                                       const UserContext* ctx, const ContextToggles* toggles) const {
  std::string out = head(language, ctx, toggles);
  out += FillTemplate(task(type), {{"{{CONVERSATION}}", conversation}});
  PrintFinal("[DEBUG] === FINAL PROMPT TO AI ===", out);
  return out;
}

// The task template's {{CONVERSATION}} receives a [CONTEXT] block of numbered batches in the given
// order, followed by [CURRENT] and the current text; with no bunches only the [CURRENT] part goes
// in. Two bunches give "--- Batch 1 ---" then "--- Batch 2 ---".
std::string PromptBuilder::BuildPromptWithContext(std::string_view type, const std::vector<std::string>& bunches,
                                                  std::string_view conversation, std::string_view language,
                                                  const UserContext* ctx, const ContextToggles* toggles) const {
  std::string out = head(language, ctx, toggles);
  // The API-context template sits between the user context and the task section.
  out += apiContextPrompt + "\n\n";
  std::string c;
  if (!bunches.empty()) {
    c += "[CONTEXT]\n";
    for (size_t i = 0; i < bunches.size(); ++i) {
      c += Sprintf("--- Batch %d ---\n", i + 1);
      c += bunches[i];
      c += "\n";
    }
  }
  c += "[CURRENT]\n";
  c += conversation;
  out += FillTemplate(task(type), {{"{{CONVERSATION}}", c}});
  PrintFinal("[DEBUG] === FINAL PROMPT TO AI (with context) ===", out);
  return out;
}

// Only {{CONVERSATION}} is filled: no system text and no user context.
std::string PromptBuilder::BuildDecisionPrompt(std::string_view conversation) const {
  return FillTemplate(decisionPrompt, {{"{{CONVERSATION}}", conversation}});
}

// Passes the load error through unchanged.
Expected<ChatPromptBuilder> ChatPromptBuilder::New() {
  auto t = LoadChatPrompt();
  if (!t) return Fail(t.error());
  return ChatPromptBuilder(std::move(*t));
}

// Empty language becomes "English" and an empty transcript kNoConversation; the question goes in
// as given. Because inserted text is never rescanned, a transcript that contains
// "{{USER_QUESTION}}" stays literal.
std::string ChatPromptBuilder::BuildPrompt(std::string_view question, std::string_view transcript,
                                           std::string_view language) const {
  return FillTemplate(chatPrompt, {{"{{LANGUAGE}}", language.empty() ? "English" : language},
                                   {"{{CONVERSATION_CONTEXT}}", transcript.empty() ? kNoConversation : transcript},
                                   {"{{USER_QUESTION}}", question}});
}

}  // namespace cw::prompts
