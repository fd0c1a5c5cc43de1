// Token counting for every budget decision: a byte-pair-encoding tokenizer
// (cl100k_base or o200k_base, chosen by model name) when its rank file is
// present, otherwise a character-class estimate. All functions are
// synchronous and safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/bpe_encoding.hpp"
#include "util/json_util.hpp"

namespace quorvan {

inline constexpr const char* DEFAULT_TOKEN_MODEL = "gpt-4";
inline constexpr std::int64_t DEFAULT_MAX_CONTEXT_TOKENS = 128000;
inline constexpr std::size_t TOKEN_CACHE_SIZE = 1024;

// Encoding name for a model: an exact entry of the model table, else the
// first entry (in table order) whose name occurs in the lower-cased model
// name, else "cl100k_base".
std::string encoding_name_for_model(std::string_view model);

// The tokenizer for a model, nullptr when none is available.
std::shared_ptr<const BpeEncoding> get_tokenizer(std::string_view model = DEFAULT_TOKEN_MODEL);

// floor(ascii / 3.5 + cjk * 1.8 + other / 1.5) over the code points of
// `text` (CJK: U+4E00..U+9FFF and U+3000..U+303F; an invalid byte is one
// "other" character).
std::size_t estimate_by_characters(std::string_view text);

// Every text is tokenized once per encoding: counts are remembered by a
// fingerprint of the text (a seeded 128-bit hash and its size), so a message
// counted when it was appended or loaded costs only that hash when a budget
// check, the reply limit or the trace asks again, and a request's total is a
// sum of remembered counts. The remembered counts are bounded (65536 texts;
// past that they start afresh).

// Tokens of one text; 0 for empty text. Results are cached per (text, model)
// in a least-recently-used cache of TOKEN_CACHE_SIZE entries (keyed by the
// text's fingerprint), in front of the per-encoding counts above. Without a
// tokenizer, or when the text holds a special-token string the encoder
// refuses (such as "<|endoftext|>"), the estimate is returned.
std::size_t count_tokens(std::string_view text, std::string_view model = DEFAULT_TOKEN_MODEL);

// Tokens of one text with a given tokenizer, by the rule `count_tokens`
// applies (the estimate without a tokenizer or when the text holds a
// special-token string), without the cache. For texts too large to cache,
// such as whole files.
std::size_t count_tokens_with(const BpeEncoding* encoding, std::string_view text);

// Tokens of a chat message list (a JSON array of messages) with per-message
// overhead: per message 3 + role + content + 3, then 3 for the list; without a
// tokenizer the estimate of each content plus 4 per message. Content is the
// text, or the `text` of each part of type "text" when it is a list of parts.
// 0 for an empty list. The list is not cached; each of its texts is counted
// once (see above).
std::size_t count_tokens_messages(const json& messages,
                                  std::string_view model = DEFAULT_TOKEN_MODEL);
std::size_t count_tokens_messages(const ordered_json& messages,
                                  std::string_view model = DEFAULT_TOKEN_MODEL);

// count_tokens with the default model.
std::size_t estimate_tokens(std::string_view text);
// Sum of count_tokens over the texts.
std::size_t estimate_tokens_batch(const std::vector<std::string>& texts);

// {total_chars, ascii_chars, cjk_chars, other_chars, token_count, method};
// method is the encoding name ("cl100k_base", "o200k_base") or "estimate".
ordered_json get_token_stats(std::string_view text, std::string_view model = DEFAULT_TOKEN_MODEL);

// {system, history, user, total = the three + 3, remaining = 128000 - total}.
ordered_json calculate_context_tokens(std::string_view system_prompt, const json& history,
                                      std::string_view user_message,
                                      std::string_view model = DEFAULT_TOKEN_MODEL);
ordered_json calculate_context_tokens(std::string_view system_prompt, const ordered_json& history,
                                      std::string_view user_message,
                                      std::string_view model = DEFAULT_TOKEN_MODEL);

// "<current> / <maximum>", numbers of 1000 and more written as "1.2k".
std::string format_token_display(std::int64_t current,
                                 std::int64_t maximum = DEFAULT_MAX_CONTEXT_TOKENS);

// current / maximum capped at 1.0; throws std::invalid_argument unless
// maximum is positive.
double get_token_progress(std::int64_t current, std::int64_t maximum = DEFAULT_MAX_CONTEXT_TOKENS);

// Empties the count cache and the remembered counts (used when the tokenizer
// files change, e.g. in tests).
void clear_token_cache();

}  // namespace quorvan
