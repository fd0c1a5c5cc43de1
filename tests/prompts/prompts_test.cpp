/*
 * Tests fill_template and the prompt templates it fills. A table of cases sets the substitution
 * rules: each listed `{name}` is replaced wherever it occurs, and replacement text is not scanned
 * again. Unknown names, names with spaces and stray braces are left as they are. The template
 * tests then check four things: each listed placeholder is present and gone after filling,
 * `current_year` appears at least twice in two templates, user text containing braces comes
 * through unchanged, and JSON examples use single braces.
 */
#include "prompts/prompts.hpp"

#include <gtest/gtest.h>

namespace quorvan::prompts {
namespace {

// The last case shows that doubled braces are not an escape: in "{{x}}" the inner "{x}" matches
// and the outer pair stays, giving "{v}". Unmatched "{" or "}" and "{ x }" with spaces are copied
// literally.
TEST(FillTemplate, Cases) {
  const struct {
    const char* tmpl;
    Substitutions values;
    const char* expected;
  } cases[] = {
      {"a {x} b {x}", {{"x", "1"}}, "a 1 b 1"},
      {"{x}{y}", {{"x", "{y}"}, {"y", "Y"}}, "{y}Y"},  // substituted text is not rescanned
      {R"({"k": {x}})", {{"x", "[1]"}}, R"({"k": [1]})"},
      {"{unknown} {x}", {{"x", "v"}}, "{unknown} v"},
      {"{ x } {", {{"x", "v"}}, "{ x } {"},
      {"}{x}{", {{"x", "v"}}, "}v{"},
      {"", {{"x", "v"}}, ""},
      {"{{x}}", {{"x", "v"}}, "{v}"},
  };
  // The template is streamed after a failure so the message shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(fill_template(c.tmpl, c.values), c.expected) << c.tmpl;
}

TEST(Templates, UserBracesReachTheIntentPromptUnchanged) {
  // The message holds the name of a real placeholder, "{history_summary}". It survives only
  // because substituted text is not rescanned, so the whole message must be found verbatim in the
  // prompt.
  std::string message = R"(parse {"a": {"b": "{history_summary}"}})";
  std::string prompt = fill_template(
      INTENT_PROMPT,
      {{"user_message", message}, {"history_summary", "H"}, {"session_context", "C"}});
  EXPECT_NE(prompt.find(message), std::string::npos);
  EXPECT_EQ(prompt.find("{user_message}"), std::string::npos);
  EXPECT_EQ(prompt.find("{session_context}"), std::string::npos);
}

TEST(Templates, EveryListedPlaceholderIsPresentAndYearAppearsTwice) {
  const struct {
    std::string_view tmpl;
    std::vector<std::string> names;
  } cases[] = {
      {IDENTITY_SECTION,
       {"identity_opening", "current_time", "current_year", "runtime", "workspace_paths_note",
        "execution_constraints", "important_direct_reply"}},
      {PLAN_GENERATION_PROMPT, {"current_datetime", "current_year", "goal", "context"}},
      {REFLECTION_PROMPT, {"plan", "current_step", "step_result", "remaining_steps"}},
      {SUMMARIZE_CONVERSATION_PROMPT, {"max_tokens", "context"}},
      {WORKSPACE_PATHS_NOTE, {"workspace_path"}},
      {STEP_GOAL_HINT, {"step_id", "action", "expected_output"}},
      {STEP_COMPLETED_MSG, {"step_id", "results"}},
      {ERROR_POLICY_MSG, {"action", "reason"}},
      {EXEC_FAILURES_EXCEEDED_MSG, {"last_error"}},
      {SKILL_ANSWER_RULES, {"skill_name", "rules"}},
  };
  for (const auto& c : cases) {
    Substitutions values;
    for (const auto& n : c.names) {
      // Each name must appear in braces in the raw template before filling. Its value "<name>" has
      // no braces, so filling cannot bring a placeholder back.
      EXPECT_NE(c.tmpl.find("{" + n + "}"), std::string_view::npos) << n;
      values.emplace_back(n, "<" + n + ">");
    }
    std::string filled = fill_template(c.tmpl, values);
    // After filling, no "{name}" may remain. This catches a listed name whose placeholder is
    // spelled differently somewhere in the template.
    for (const auto& n : c.names) EXPECT_EQ(filled.find("{" + n + "}"), std::string::npos) << n;
  }
  for (std::string_view tmpl : {IDENTITY_SECTION, PLAN_GENERATION_PROMPT}) {
    // Only current_year is supplied, so the other placeholders stay in the text. "2031" can
    // therefore come only from the year substitution.
    std::string filled = fill_template(tmpl, {{"current_year", "2031"}});
    std::size_t first = filled.find("2031");
    ASSERT_NE(first, std::string::npos);
    // The search restarts one character past the first hit, so it passes only if the year was
    // substituted in at least two places.
    EXPECT_NE(filled.find("2031", first + 1), std::string::npos);
  }
}

TEST(Templates, JsonExamplesKeepSingleBraces) {
  for (std::string_view tmpl : {BUILTIN_TOOLS_SECTION, INTENT_PROMPT}) {
    // Literal JSON in these templates must use single braces. A "{{" would reach the model
    // doubled, because fill_template treats it as an ordinary brace followed by text.
    EXPECT_EQ(tmpl.find("{{"), std::string_view::npos);
    EXPECT_NE(tmpl.find("{\""), std::string_view::npos);
  }
}

}  // namespace
}  // namespace quorvan::prompts
