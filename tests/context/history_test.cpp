// The pure parts of the context manager: thresholds, the history cut and
// selection, the history summary and the skill list text.
#include <gtest/gtest.h>

#include "context/context_manager.hpp"
#include "context_fixture.hpp"
#include "util/token_counter.hpp"
#include "util/utf8.hpp"

namespace quorvan::context {
namespace {

using testing::msg;
using testing::words;

// Collects content, not roles, so the selection cases compare against the m0 to m7 labels.
ordered_json roles_of(const ordered_json& messages) {
  ordered_json out = ordered_json::array();
  for (const auto& m : messages) out.push_back(m["content"]);
  return out;
}

// Expected: the budget, then half, 70% and 15% of it with fractions dropped, each raised to floors
// of 512, 1024 and 200. For 95904, 67132.8 gives 67132 and 14385.6 gives 14385; for 1000 all three
// ratios fall under their floors; zero and negative budgets get the floors while context_max keeps
// the raw value.
TEST(ComputeThresholds, RatiosOfTheBudgetWithFloors) {
  struct Case {
    std::int64_t budget;
    BudgetThresholds expected;
  };
  const Case cases[] = {
      {95904, {95904, 47952, 67132, 14385}}, {0, {0, 512, 1024, 200}},
      {-500, {-500, 512, 1024, 200}},        {1000, {1000, 512, 1024, 200}},
      {10000, {10000, 5000, 7000, 1500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    BudgetThresholds t = compute_thresholds(c.budget, ContextConfig{});
    EXPECT_EQ(t.context_max, c.expected.context_max);
    EXPECT_EQ(t.compress_threshold, c.expected.compress_threshold);
    EXPECT_EQ(t.compact_trigger, c.expected.compact_trigger);
    EXPECT_EQ(t.summary_tokens, c.expected.summary_tokens);
  }
}

TEST(CutHistoryToBudget, KeepsTheNewestThatFitAndStopsAtTheFirstMisfit) {
  // Budgets are built from measured counts so each case sits on or one past a message boundary;
  // the exact fits hold only if a message costs just its content's tokens.
  const std::size_t ten = count_tokens(words(10));
  const std::size_t hundred = count_tokens(words(100));
  // The oldest message would fit in what is left after the big one, but the
  // walk stops at the first misfit.
  ordered_json history = ordered_json::array({msg("user", "a"), msg("assistant", words(100)),
                                              msg("user", words(10)), msg("assistant", words(10))});
  const auto budget = [&](std::size_t n) { return static_cast<std::int64_t>(n); };
  struct Case {
    std::int64_t budget;
    std::size_t kept;
  };
  // From the newest: one spare token past 2*ten cannot take the hundred-word message, adding
  // hundred fits it exactly, and one more admits the oldest. Zero or below disables the cut.
  const Case cases[] = {
      {0, 4},  // no budget: everything
      {-1, 4},
      {budget(2 * ten), 2},
      {budget(2 * ten + 1), 2},
      {budget(2 * ten + hundred), 3},
      {budget(2 * ten + hundred + 1), 4},
      {budget(ten - 1), 0},  // the newest alone is over budget
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    ordered_json kept = cut_history_to_budget(history, c.budget);
    ASSERT_EQ(kept.size(), c.kept);
    // The kept part must be the newest messages in their original order.
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i], history[history.size() - kept.size() + i]);
    }
  }
}

// Tool messages are m2 and m6. Shifted agentic drops m6 from the last four; unshifted agentic
// keeps all eight.
TEST(SelectHistory, PerModeAndIntentShift) {
  ordered_json history = ordered_json::array();
  for (int i = 0; i < 8; ++i) {
    history.push_back(
        msg(i % 4 == 2 ? "tool" : (i % 2 ? "assistant" : "user"), "m" + std::to_string(i)));
  }
  struct Case {
    std::string mode;
    bool shifted;
    ordered_json expected;
  };
  const Case cases[] = {
      {"direct", false, {"m4", "m5", "m6", "m7"}},
      {"interrupt", true, {"m4", "m5", "m6", "m7"}},
      {"agentic", true, {"m4", "m5", "m7"}},
      {"agentic", false, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.shifted ? " shifted" : ""));
    EXPECT_EQ(roles_of(select_history(history, c.mode, c.shifted)), c.expected);
  }
  EXPECT_TRUE(select_history(ordered_json::array(), "direct", false).empty());
  EXPECT_TRUE(select_history(nullptr, "agentic", false).empty());
}

// With rounds 1 only the last two messages are read. Budget is spent newest first: 60 characters
// is 20 tokens at 3 each, so of 21 tokens the "ok" entry took one. At 17, 16 times 3 is 48, at or
// under 50, so the walk ends there.
TEST(BuildHistorySummary, RoundsTokensAndFallbacks) {
  const std::string long_text = words(400);
  struct Case {
    std::string name;
    ordered_json history;
    int rounds;
    std::int64_t tokens;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", ordered_json::array(), 3, 800, "(no prior context)"},
      {"only system, tool and blank",
       {msg("system", "s"), msg("tool", "t"), msg("user", "  \n "), msg("assistant", "")},
       3,
       800,
       "(no prior context)"},
      {"chronological and trimmed",
       {msg("system", "s"), msg("user", " hi "), msg("tool", "t"), msg("assistant", "hello\n")},
       3,
       800,
       "user: hi\nassistant: hello"},
      {"last two rounds only",
       {msg("user", "u1"), msg("assistant", "a1"), msg("user", "u2"), msg("assistant", "a2"),
        msg("user", "u3")},
       1,
       800,
       "assistant: a2\nuser: u3"},
      {"misfit cut to 3 characters per remaining token",
       {msg("user", long_text), msg("assistant", "ok")},
       3,
       21,
       "user: " + long_text.substr(0, 60) + "...\nassistant: ok"},
      {"misfit with 50 characters or fewer ends the walk",
       {msg("user", long_text), msg("assistant", "ok")},
       3,
       17,
       "assistant: ok"},
      {"nothing fits", {msg("user", long_text)}, 3, 10, "(no prior context)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_history_summary(c.history, c.rounds, c.tokens), c.expected);
  }
}

// Names are trimmed before sorting, so " whole " lands after "cut"; "Zeta" precedes "alpha" and
// the UTF-8 "été" follows all ASCII names. A description over 400 characters becomes 397 plus
// "...", while exactly 400 stays whole.
TEST(FormatSkillList, CutsAt400CharactersAndSortsByCodePoint) {
  const std::string d400(400, 'x');
  const std::string d401(401, 'y');
  std::string cjk401;
  // Each "字" is three bytes, so this case checks that the limit counts characters, not bytes.
  for (int i = 0; i < 401; ++i) cjk401 += "字";
  const std::string text = format_skill_list({{" whole ", d400},
                                              {"cut", d401},
                                              {"Zeta", "  upper  "},
                                              {"\xC3\xA9t\xC3\xA9", cjk401},
                                              {"alpha", ""}});
  // The text has no trailing newline, so the piece after the last newline is the fifth line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "- **Zeta**: upper");
  EXPECT_EQ(lines[1], "- **alpha**: ");
  EXPECT_EQ(lines[2], "- **cut**: " + std::string(397, 'y') + "...");
  EXPECT_EQ(lines[3], "- **whole**: " + d400);
  EXPECT_EQ(utf8_length(lines[4]), utf8_length("- **été**: ") + 400);
  EXPECT_EQ(lines[4].substr(lines[4].size() - 3), "...");
}

}  // namespace
}  // namespace quorvan::context
