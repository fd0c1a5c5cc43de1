/*
 * Tests the token counting utilities: model-to-encoding lookup, BPE counts and their cache,
 * character-class estimates used when no rank files are found, message-list overhead, context
 * budgets, stats, display text and use from several threads. Every test starts and ends with an
 * empty shared cache, so cached counts never carry between tests. WithoutTokenizer points the
 * assets directory at an empty folder through an environment variable, so uncached texts fall back
 * to estimates. The cache and observer tests rely on call order, because counts made before the
 * tokenizer is hidden stay cached.
 */
#include "util/token_counter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace quorvan {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class TokenCounter : public ::testing::Test {
 protected:
  // The observer and eviction tests assume no entry survives from an earlier test, so the cache is
  // cleared on both sides.
  void SetUp() override { clear_token_cache(); }
  void TearDown() override { clear_token_cache(); }
};

// Points the tokenizer at an empty assets folder: no rank files, estimates only.
class WithoutTokenizer : public TokenCounter {
 protected:
  TempDir empty_;
  // Declared after empty_, so it is built once the folder exists and, since members are destroyed
  // in reverse order, restores the variable before the folder goes.
  ScopedEnv assets_{"QUORVAN_ASSETS_DIR", empty_.path().string()};
};

TEST_F(TokenCounter, ModelTableAndSearchOrder) {
  // Unknown names, the empty string, provider prefixes and dated names all land on cl100k_base
  // here.
  const std::pair<const char*, const char*> cases[] = {
      {"gpt-4", "cl100k_base"},
      {"gpt-4o", "o200k_base"},
      {"gpt-4o-mini", "o200k_base"},
      {"GPT-4O-MINI", "cl100k_base"},  // not exact; the search finds "gpt-4" first
      {"openai/gpt-4o", "cl100k_base"},
      {"gpt-4o-2024-08-06", "cl100k_base"},
      {"gpt-3.5-turbo-16k", "cl100k_base"},
      {"text-embedding-3-large", "cl100k_base"},
      {"claude-3-opus", "cl100k_base"},
      {"", "cl100k_base"},
  };
  for (const auto& [model, encoding] : cases)
    EXPECT_EQ(encoding_name_for_model(model), encoding) << model;
}

TEST_F(TokenCounter, CountsWithTheModelsEncoding) {
  // The two encodings disagree on this text, 26 against 27, so a count from the wrong encoding
  // fails. The batch total of 28 means "" adds 0 and "hello world" adds 2.
  const std::string text = "I'M SHOUTING, YOU'RE LISTENING, THEY'VE GONE, HE'D SAY, WE'LL GO";
  EXPECT_EQ(count_tokens(text), 26u);
  EXPECT_EQ(count_tokens(text, "gpt-4o"), 27u);
  EXPECT_EQ(count_tokens(text, "gpt-4o"), 27u);  // from the cache
  EXPECT_EQ(count_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens(text), 26u);
  EXPECT_EQ(estimate_tokens_batch({text, "", "hello world"}), 28u);
}

TEST_F(TokenCounter, SpecialTokenTextFallsBackToEstimate) {
  // Text holding a special-token marker is not BPE-encoded; count_tokens returns the character
  // estimate, which is rounded down.
  const std::string text = "before <|endoftext|> after";
  EXPECT_EQ(count_tokens(text), estimate_by_characters(text));
  EXPECT_EQ(count_tokens(text), 7u);  // 26 ASCII / 3.5
}

TEST_F(TokenCounter, MessageListOverhead) {
  const std::string text = "Summarise this file, please.";
  const std::size_t user = count_tokens("user"), body = count_tokens(text);
  // An empty list costs 0. One message costs 3 + role + content + 3 + 3.
  EXPECT_EQ(count_tokens_messages(json::array()), 0u);
  EXPECT_EQ(count_tokens_messages(json::array({{{"role", "user"}, {"content", text}}})),
            3 + user + body + 3 + 3);

  json parts = json::array(
      {{{"role", "user"},
        {"content", json::array({{{"type", "text"}, {"text", text}},
                                 {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}},
                                 {{"type", "text"}, {"text", text}}})}}});
  // Only the text parts of array content count, and the image_url part adds nothing, so two text
  // parts give 2 * body.
  EXPECT_EQ(count_tokens_messages(parts), 3 + user + 2 * body + 3 + 3);

  ordered_json tool_only = ordered_json::array(
      {{{"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", {{{"id", "c1"}, {"function", {{"name", "x"}, {"arguments", "{}"}}}}}}}});
  // Null content and tool_calls add no tokens; only the role and the fixed overheads are counted.
  EXPECT_EQ(count_tokens_messages(tool_only), 3 + count_tokens("assistant") + 3 + 3);
}

TEST_F(TokenCounter, ContextTokens) {
  json history = json::array({{{"role", "user"}, {"content", "hi"}}});
  auto r = calculate_context_tokens("You are helpful.", history, "hello world");
  EXPECT_EQ(r["system"], count_tokens("You are helpful."));
  EXPECT_EQ(r["history"], count_tokens_messages(history));
  // "hello world" is 2 tokens. The total adds 3 more, remaining is measured from 128000, and keys
  // keep insertion order.
  EXPECT_EQ(r["user"], 2);
  const long long total = r["system"].get<long long>() + r["history"].get<long long>() + 2 + 3;
  EXPECT_EQ(r["total"], total);
  EXPECT_EQ(r["remaining"], 128000 - total);
  EXPECT_EQ(r.begin().key(), "system");
}

TEST_F(TokenCounter, TokenStats) {
  auto stats = get_token_stats("ab 人工");
  // The space counts as ASCII, so "ab 人工" has 3 ASCII and 2 CJK characters. The dump also pins the
  // key order.
  EXPECT_EQ(stats.dump(),
            R"({"total_chars":5,"ascii_chars":3,"cjk_chars":2,"other_chars":0,"token_count":)" +
                std::to_string(count_tokens("ab 人工")) + R"(,"method":"cl100k_base"})");
  EXPECT_EQ(get_token_stats("", "gpt-4o")["method"], "o200k_base");
  EXPECT_EQ(get_token_stats("")["token_count"], 0);
}

TEST_F(TokenCounter, DisplayAndProgress) {
  // Values under 1000 print as they are; larger ones print in thousands with one decimal, so
  // 131072 gives 131.1k.
  const std::tuple<long long, long long, const char*> cases[] = {
      {999, 128000, "999 / 128.0k"},       {1000, 128000, "1.0k / 128.0k"},
      {1234, 128000, "1.2k / 128.0k"},     {0, 999, "0 / 999"},
      {131072, 200000, "131.1k / 200.0k"},
  };
  for (const auto& [current, maximum, text] : cases)
    EXPECT_EQ(format_token_display(current, maximum), text);
  // With 32000 giving 0.25, the default maximum is 128000. A value of 200000 would be 1.5625, so
  // the result is capped at 1.0.
  EXPECT_DOUBLE_EQ(get_token_progress(200000), 1.0);
  EXPECT_DOUBLE_EQ(get_token_progress(32000), 0.25);
  EXPECT_THROW(get_token_progress(1, 0), std::invalid_argument);
}

TEST_F(WithoutTokenizer, EstimatesByCharacterClass) {
  // ASCII counts 1 token per 3.5 characters, CJK 1.8 tokens per character and other characters 1
  // per 1.5. The sum is truncated, so 35 'a' gives 10 and 10 CJK gives 18.
  const std::pair<std::string, std::size_t> cases[] = {
      {std::string(35, 'a'), 10},
      {"人工智能正在改变世界我", 19},  // 11 CJK: 19.8
      {"一二三四五六七八九十", 18},
      {"abcdefg人", 3},  // 2 + 1.8 = 3.8
      {"ééé", 2},        // other / 1.5
      {"\xff\xfe", 1},   // stray bytes count as other characters
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(count_tokens(text), expected) << text;
  EXPECT_EQ(get_token_stats("abc")["method"], "estimate");
  // Without rank files, stats report "estimate" and no tokenizer is returned.
  EXPECT_EQ(get_tokenizer("gpt-4o"), nullptr);
}

TEST_F(WithoutTokenizer, MessageListWithoutTokenizer) {
  json messages = json::array({{{"role", "system"}, {"content", std::string(35, 'a')}},
                               {{"role", "user"}, {"content", "一二三四五六七八九十"}}});
  // Without a tokenizer, each message costs its content estimate plus 4, so 10 + 4 + 18 + 4.
  EXPECT_EQ(count_tokens_messages(messages), 10 + 4 + 18 + 4u);
  EXPECT_EQ(count_tokens_messages(json::array()), 0u);
}

// A cached count outlives the tokenizer until 1024 newer texts push it out,
// and reading it again keeps it.
TEST_F(TokenCounter, LeastRecentlyUsedCache) {
  // Both texts are cached with BPE counts before the assets are hidden. Filling the cache with
  // TOKEN_CACHE_SIZE - 1 fillers, while rereading kept every 100 steps, evicts only dropped.
  const std::string kept = "kept: the quick brown fox", dropped = "dropped: the quick brown fox";
  const std::size_t kept_bpe = count_tokens(kept);
  count_tokens(dropped);
  TempDir empty;
  ScopedEnv assets("QUORVAN_ASSETS_DIR", empty.path().string());
  for (std::size_t i = 0; i < TOKEN_CACHE_SIZE - 1; ++i) {
    count_tokens("filler " + std::to_string(i));
    if (i % 100 == 0) EXPECT_EQ(count_tokens(kept), kept_bpe);
  }
  EXPECT_EQ(count_tokens(kept), kept_bpe);
  EXPECT_EQ(count_tokens(dropped), estimate_by_characters(dropped));
  // If kept's BPE count equaled its estimate, the checks above could not show that the cached
  // value was used.
  EXPECT_NE(kept_bpe, estimate_by_characters(kept));
}

// The counting hook sees each text once per encoding, whichever function
// asks; a text that differs in one byte or in length is a new text.
TEST_F(TokenCounter, EachTextIsTokenizedOncePerEncoding) {
  std::vector<std::pair<std::string, std::string>> seen;
  BpeEncoding::set_observer([&](const BpeEncoding& encoding, std::string_view text) {
    seen.emplace_back(encoding.name(), std::string(text));
  });
  const std::string text(3000, 'x');
  std::string one_byte_off = text;
  one_byte_off.back() = 'y';
  const std::string shorter = text.substr(1);
  const json list = json::array({{{"role", "user"}, {"content", text}}});

  const std::size_t n = count_tokens(text);
  // Only "user" is new here; the content count comes from the cache.
  EXPECT_EQ(count_tokens_messages(list), 3 + count_tokens("user") + n + 3 + 3);
  EXPECT_EQ(count_tokens_messages(list), count_tokens_messages(list));
  // Both models use cl100k_base, so the cache serves this count and the observer sees no new pass.
  EXPECT_EQ(count_tokens(text, "gpt-3.5-turbo"), n);  // another model, the same encoding
  EXPECT_EQ(calculate_context_tokens(text, list, text)["user"], n);
  count_tokens(text, "gpt-4o");
  count_tokens_messages(list, "gpt-4o");
  // Each changed text appears twice in expected: once from count_tokens, and again from the direct
  // count(), which bypasses the cache.
  EXPECT_EQ(count_tokens(one_byte_off), get_tokenizer()->count(one_byte_off));
  EXPECT_EQ(count_tokens(shorter), get_tokenizer()->count(shorter));
  BpeEncoding::set_observer(nullptr);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"cl100k_base", text},    {"cl100k_base", "user"},       {"o200k_base", text},
      {"o200k_base", "user"},   {"cl100k_base", one_byte_off}, {"cl100k_base", one_byte_off},
      {"cl100k_base", shorter}, {"cl100k_base", shorter}};
  EXPECT_EQ(seen, expected);  // the direct count() calls above are seen too
}

TEST_F(TokenCounter, SafeFromSeveralThreads) {
  auto tokenizer = get_tokenizer();
  // Fails early if the rank files are missing, because every comparison below needs a real
  // tokenizer.
  ASSERT_NE(tokenizer, nullptr);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures, &tokenizer] {
      for (int i = 0; i < 1500; ++i) {
        // Keys wrap modulo 1700, so threads reuse each other's texts and hit the shared cache at
        // the same time. Each thread writes only its own failure slot.
        std::string text = "thread text " + std::to_string((i * 7 + t) % 1700);
        if (count_tokens(text) != tokenizer->count(text)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quorvan
