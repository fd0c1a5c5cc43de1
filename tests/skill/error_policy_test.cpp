/*
 * Tests ErrorPolicy::decide_from_diagnostics, which reads error_type from a diagnostics object and
 * returns an optional decision holding an action, a reason and a detail object. The tests fix the
 * action for each known type, the order in which the reason is picked, and which inputs give no
 * decision at all.
 */
#include "skill/error_policy.hpp"

#include <gtest/gtest.h>

namespace quorvan::skill {
namespace {

// One row per error type, paired with the action name to_string must return. Each diagnostics
// object holds nothing but the type.
TEST(ErrorPolicy, MatrixCoversEveryErrorType) {
  struct Row {
    const char* type;
    const char* action;
  } rows[] = {{"input_required", "prompt_user"},    {"input_invalid", "auto_fix"},
              {"resource_missing", "auto_fix"},     {"dependency_error", "auto_fix"},
              {"permission_denied", "prompt_user"}, {"timeout", "retry"},
              {"environment_error", "prompt_user"}, {"unavailable", "retry"},
              {"execution_error", "auto_fix"},      {"policy_blocked", "auto_fix"},
              {"internal_error", "abort"}};
  for (const auto& row : rows) {
    ordered_json diagnostics = {{"error_type", row.type}};
    auto decision = ErrorPolicy::decide_from_diagnostics(&diagnostics, false);
    // ASSERT rather than EXPECT, so an empty decision stops the loop before it is dereferenced.
    ASSERT_TRUE(decision) << row.type;
    EXPECT_EQ(to_string(decision->action), row.action) << row.type;
  }
}

// error_detail.message wins over the fallback "summary", and detail then holds the whole
// error_detail object. Without error_detail, the third argument becomes the reason and detail is
// an empty object. Without either, the reason is the type name.
TEST(ErrorPolicy, ReasonPrefersDetailMessageThenFallbackThenType) {
  ordered_json blocked = {{"error_type", "policy_blocked"},
                          {"error_detail", {{"message", "rm -rf refused"}, {"tool", "bash"}}}};
  auto decision = ErrorPolicy::decide_from_diagnostics(&blocked, false, "summary");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->action, ErrorAction::AUTO_FIX);
  EXPECT_EQ(decision->reason, "rm -rf refused");
  EXPECT_EQ(decision->detail["tool"], "bash");

  ordered_json input = {{"error_type", "input_required"}};
  decision = ErrorPolicy::decide_from_diagnostics(&input, false, "Need a city");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->action, ErrorAction::PROMPT_USER);
  EXPECT_EQ(decision->reason, "Need a city");
  EXPECT_EQ(decision->detail, ordered_json::object());
  EXPECT_EQ(ErrorPolicy::decide_from_diagnostics(&input, false)->reason, "input_required");
}

// No decision comes from a null pointer or from an absent, null or unknown type. Timeout also
// gives none when the second argument is true, although it maps to retry when that argument is
// false.
TEST(ErrorPolicy, NoDecisionWithoutAKnownErrorType) {
  ordered_json timeout = {{"error_type", "timeout"}};
  ordered_json unknown = {{"error_type", "cosmic_rays"}};
  ordered_json no_type = {{"track", "playbook"}, {"error_detail", {{"message", "x"}}}};
  ordered_json null_type = {{"error_type", nullptr}};
  EXPECT_FALSE(ErrorPolicy::decide_from_diagnostics(&timeout, true));
  EXPECT_FALSE(ErrorPolicy::decide_from_diagnostics(&unknown, false));
  EXPECT_FALSE(ErrorPolicy::decide_from_diagnostics(&no_type, false));
  EXPECT_FALSE(ErrorPolicy::decide_from_diagnostics(&null_type, false));
  EXPECT_FALSE(ErrorPolicy::decide_from_diagnostics(nullptr, false));
}

}  // namespace
}  // namespace quorvan::skill
