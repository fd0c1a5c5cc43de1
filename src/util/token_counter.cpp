/*
 * Counts the tokens of texts and chat messages with the BPE encoding a model name selects,
 * estimating from character classes when no encoding is available. Texts are identified by a
 * seeded fingerprint rather than stored. count_tokens checks a least-recently-used cache keyed by
 * model name, then a memo keyed by encoding that message counting shares. Message counts add fixed
 * overheads per message and per list, and clear_token_cache empties both caches.
 */
#include "util/token_counter.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quorvan {

namespace {

// Searched in this order; "gpt-4" precedes "gpt-4o", so a decorated
// "gpt-4o" name (provider prefix, date suffix) resolves to cl100k_base.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> MODEL_TABLE{{
    {"gpt-4", "cl100k_base"},
    {"gpt-4-turbo", "cl100k_base"},
    {"gpt-4o", "o200k_base"},
    {"gpt-4o-mini", "o200k_base"},
    {"gpt-3.5-turbo", "cl100k_base"},
    {"gpt-3.5", "cl100k_base"},
    {"text-embedding-ada-002", "cl100k_base"},
    {"text-embedding-3-small", "cl100k_base"},
    {"text-embedding-3-large", "cl100k_base"},
    {"default", "cl100k_base"},
}};

// total() counts every decoded character plus each stray byte.
struct CharClasses {
  std::size_t ascii = 0, cjk = 0, other = 0;
  std::size_t total() const { return ascii + cjk + other; }
};

CharClasses classify(std::string_view text) {
  CharClasses c;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      ++c.ascii;
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; a byte from 0x80 to 0xBF cannot start one, gets n =
    // 1 and is stray.
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    bool ok = n > 1 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (byte(i + k) & 0xC0) == 0x80;
    if (!ok) {  // a stray byte counts as one "other" character
      ++c.other;
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits; e.g. E4 B8 80 builds 0x04, then 0x138, then
    // 0x4E00, which counts as cjk.
    std::uint32_t cp = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3000 && cp <= 0x303F))
      ++c.cjk;
    else
      ++c.other;
    i += n;
  }
  return c;
}

// Truncates toward zero: seven ASCII characters and one cjk give 2 + 1.8 = 3.8, so 3, and a single
// ASCII character gives 0.
std::size_t estimate_from(const CharClasses& c) {
  double value = static_cast<double>(c.ascii) / 3.5 + static_cast<double>(c.cjk) * 1.8 +
                 static_cast<double>(c.other) / 1.5;
  return static_cast<std::size_t>(value);
}

// A 128-bit fingerprint of a text (plus its size), from four 64-bit lanes
// fed eight bytes at a time, seeded once per process so that texts cannot be
// crafted to collide. Counts are keyed by it (with the text's size) instead of by
// copies of the texts.
struct Fingerprint {
  std::uint64_t a = 0, b = 0;
  std::size_t size = 0;
  // Equality compares both halves and the size, so texts of different lengths never match.
  bool operator==(const Fingerprint&) const = default;
};

struct FingerprintHash {
  // Buckets by the first half only; equality settles the rest.
  std::size_t operator()(const Fingerprint& f) const { return static_cast<std::size_t>(f.a); }
};

std::uint64_t process_seed() {
  // Initialized once per process, thread-safely, so fingerprints agree within a run but differ
  // between runs.
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device() ^ 0x9E3779B97F4A7C15ULL;
  }();
  return seed;
}

inline std::uint64_t fold(std::uint64_t h, std::uint64_t w, std::uint64_t k) {
  h = (h ^ w) * k;
  return h ^ (h >> 29);
}

inline std::uint64_t finish(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

Fingerprint fingerprint(std::string_view text) {
  const std::uint64_t seed = process_seed();
  constexpr std::uint64_t K1 = 0xbf58476d1ce4e5b9ULL, K2 = 0x9fb21c651e98df25ULL;
  // Four independent lanes keep the multipliers busy on long texts.
  std::uint64_t l0 = seed, l1 = ~seed, l2 = seed * K2, l3 = seed ^ K1;
  const char* p = text.data();
  std::size_t left = text.size();
  // 32-byte blocks feed one word to each lane; memcpy reads them without alignment requirements.
  while (left >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    l0 = fold(l0, w[0], K1);
    l1 = fold(l1, w[1], K2);
    l2 = fold(l2, w[2], K1);
    l3 = fold(l3, w[3], K2);
    p += 32;
    left -= 32;
  }
  // Remaining whole words go to l0 and l1; e.g. a 45-byte text gives one block, one word and five
  // tail bytes.
  while (left >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    l0 = fold(l0, w, K1);
    l1 = fold(l1, w, K2);
    p += 8;
    left -= 8;
  }
  // The last 1 to 7 bytes are zero-padded into one word, so "ab" and "ab\0" fold alike; the length
  // mixed in below tells them apart.
  if (left > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, left);
    l2 = fold(l2, w, K1);
    l3 = fold(l3, w, K2);
  }
  Fingerprint f;
  f.size = text.size();
  f.a = finish(l0 ^ finish(l1 + K1) ^ (l2 * K2) ^ text.size());
  f.b = finish(l3 ^ finish(l2 + K2) ^ (l1 * K1) ^ (text.size() << 1));
  return f;
}

// The single-text cache of count_tokens: least recently used, keyed by the
// model name and the text's fingerprint.
class CountCache {
 public:
  using Key = std::pair<std::string, Fingerprint>;
  std::optional<std::size_t> get(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node to the front without invalidating iterators, so index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(Key key, std::size_t value) {
    std::lock_guard lock(mutex_);
    // An existing key keeps its node, takes the new value and becomes most recent.
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = value;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(std::move(key), value);
    // The index's key is copied from the list node, since key was moved into it.
    index_.emplace(order_.front().first, order_.begin());
    // The back is the least recently used; its index entry goes first, as pop_back destroys the
    // key used to find it.
    if (order_.size() > TOKEN_CACHE_SIZE) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
  }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::string>{}(k.first) ^ FingerprintHash {}(k.second);
    }
  };
  std::mutex mutex_;
  std::list<std::pair<Key, std::size_t>> order_;
  std::unordered_map<Key, std::list<std::pair<Key, std::size_t>>::iterator, KeyHash> index_;
};

CountCache& cache() {
  static CountCache instance;
  return instance;
}

// Every text counted with an encoding, by fingerprint: a text already seen
// (a message counted when it was appended, loaded or traced) is never handed
// to the tokenizer again. Bounded: past TEXT_MEMO_LIMIT entries it starts
// afresh.
class TextMemo {
 public:
  std::size_t count(const BpeEncoding& encoding, std::string_view text, const Fingerprint& f) {
    const Key key{&encoding, f};
    {
      std::lock_guard lock(mutex_);
      if (auto it = counts_.find(key); it != counts_.end()) return it->second;
    }
    // Counted outside the lock so other lookups proceed; count_tokens_with may itself estimate,
    // and that result is memoized too.
    const std::size_t n = count_tokens_with(&encoding, text);
    std::lock_guard lock(mutex_);
    // At 65536 entries the whole memo is dropped rather than one entry evicted.
    if (counts_.size() >= TEXT_MEMO_LIMIT) counts_.clear();
    counts_.emplace(key, n);
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    counts_.clear();
  }

 private:
  static constexpr std::size_t TEXT_MEMO_LIMIT = std::size_t{1} << 16;
  // Encodings from get_bpe_encoding live as long as the process, so their
  // addresses identify them.
  struct Key {
    const BpeEncoding* encoding;
    Fingerprint text;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return FingerprintHash{}(k.text) ^ std::hash<const void*>{}(k.encoding);
    }
  };
  std::mutex mutex_;
  std::unordered_map<Key, std::size_t, KeyHash> counts_;
};

TextMemo& memo() {
  static TextMemo instance;
  return instance;
}

// The count of one text by the budget's rule, through the memo.
std::size_t count_once(const BpeEncoding* encoding, std::string_view text) {
  if (text.empty()) return 0;
  if (!encoding) return estimate_by_characters(text);
  return memo().count(*encoding, text, fingerprint(text));
}

template <class Json>
void for_each_content_text(const Json& message, const auto& on_text) {
  if (!message.is_object()) return;
  auto content = message.find("content");
  if (content == message.end()) return;
  if (content->is_string()) {
    on_text(content->template get_ref<const std::string&>());
  } else if (content->is_array()) {
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      auto text = part.find("text");
      if (type != part.end() && type->is_string() && *type == "text" && text != part.end() &&
          text->is_string())
        on_text(text->template get_ref<const std::string&>());
    }
  }
}

template <class Json>
std::size_t count_messages(const Json& messages, std::string_view model) {
  if (!messages.is_array() || messages.empty()) return 0;
  auto tokenizer = get_tokenizer(model);
  std::size_t total = 0;
  for (const auto& message : messages) {
    if (!tokenizer) {
      for_each_content_text(message,
                            [&](const std::string& t) { total += estimate_by_characters(t); });
      total += 4;
      continue;
    }
    total += 3;
    if (message.is_object()) {
      auto role = message.find("role");
      if (role != message.end() && role->is_string())
        total += count_once(tokenizer.get(), role->template get_ref<const std::string&>());
    }
    for_each_content_text(message,
                          [&](const std::string& t) { total += count_once(tokenizer.get(), t); });
    total += 3;
  }
  if (tokenizer) total += 3;
  return total;
}

template <class Json>
ordered_json context_tokens(std::string_view system_prompt, const Json& history,
                            std::string_view user_message, std::string_view model) {
  // System prompt and user message go through count_tokens and its cache, history through
  // count_messages, plus a fixed 3.
  std::size_t system = count_tokens(system_prompt, model);
  std::size_t past = count_messages(history, model);
  std::size_t user = count_tokens(user_message, model);
  auto total = static_cast<std::int64_t>(system + past + user + 3);
  ordered_json out;
  out["system"] = system;
  out["history"] = past;
  out["user"] = user;
  out["total"] = total;
  out["remaining"] = DEFAULT_MAX_CONTEXT_TOKENS - total;
  return out;
}

std::string thousands(std::int64_t n) {
  // Values below 1000, negatives included, print as digits; others as thousands with one decimal,
  // e.g. 1234 gives "1.2k".
  if (n < 1000) return std::to_string(n);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1fk", static_cast<double>(n) / 1000.0);
  return buf;
}

}  // namespace

std::string encoding_name_for_model(std::string_view model) {
  // Exact names come first, so "gpt-4o" itself gets o200k_base; then the lower-cased name is
  // searched for each entry in table order. Names matching nothing get cl100k_base.
  for (const auto& [name, encoding] : MODEL_TABLE)
    if (name == model) return std::string(encoding);
  std::string lower(model);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (const auto& [name, encoding] : MODEL_TABLE)
    if (lower.find(name) != std::string::npos) return std::string(encoding);
  return "cl100k_base";
}

std::shared_ptr<const BpeEncoding> get_tokenizer(std::string_view model) {
  return get_bpe_encoding(encoding_name_for_model(model));
}

std::size_t estimate_by_characters(std::string_view text) {
  return estimate_from(classify(text));
}

std::size_t count_tokens_with(const BpeEncoding* encoding, std::string_view text) {
  if (text.empty()) return 0;
  // A text in which the encoding finds a special token is estimated instead of encoded.
  if (!encoding || encoding->contains_special_token(text)) return estimate_by_characters(text);
  return encoding->count(text);
}

std::size_t count_tokens(std::string_view text, std::string_view model) {
  if (text.empty()) return 0;
  // Keyed by model name, so names sharing one encoding are cached apart but share the memo, which
  // reuses this fingerprint.
  CountCache::Key key{std::string(model), fingerprint(text)};
  if (auto hit = cache().get(key)) return *hit;
  auto tokenizer = get_tokenizer(model);
  // Estimates are cached here too, but not in the memo.
  std::size_t n =
      tokenizer ? memo().count(*tokenizer, text, key.second) : estimate_by_characters(text);
  cache().put(std::move(key), n);
  return n;
}

std::size_t count_tokens_messages(const json& messages, std::string_view model) {
  return count_messages(messages, model);
}
std::size_t count_tokens_messages(const ordered_json& messages, std::string_view model) {
  return count_messages(messages, model);
}

// Goes through count_tokens, so it tokenizes with the default model's encoding when one exists.
std::size_t estimate_tokens(std::string_view text) {
  return count_tokens(text, DEFAULT_TOKEN_MODEL);
}

std::size_t estimate_tokens_batch(const std::vector<std::string>& texts) {
  std::size_t total = 0;
  for (const auto& t : texts) total += count_tokens(t);
  return total;
}

ordered_json get_token_stats(std::string_view text, std::string_view model) {
  auto tokenizer = get_tokenizer(model);
  // Character counts come from classify whatever the model; token_count goes through the cache.
  CharClasses c = classify(text);
  ordered_json out;
  out["total_chars"] = c.total();
  out["ascii_chars"] = c.ascii;
  out["cjk_chars"] = c.cjk;
  out["other_chars"] = c.other;
  out["token_count"] = count_tokens(text, model);
  out["method"] = tokenizer ? tokenizer->name() : std::string("estimate");
  return out;
}

ordered_json calculate_context_tokens(std::string_view system_prompt, const json& history,
                                      std::string_view user_message, std::string_view model) {
  return context_tokens(system_prompt, history, user_message, model);
}
ordered_json calculate_context_tokens(std::string_view system_prompt, const ordered_json& history,
                                      std::string_view user_message, std::string_view model) {
  return context_tokens(system_prompt, history, user_message, model);
}

std::string format_token_display(std::int64_t current, std::int64_t maximum) {
  // E.g. 1234 and 128000 give "1.2k / 128.0k".
  return thousands(current) + " / " + thousands(maximum);
}

double get_token_progress(std::int64_t current, std::int64_t maximum) {
  // Ratios above 1 are clamped: 150 of 100 gives 1.0, 50 of 200 gives 0.25.
  if (maximum <= 0) throw std::invalid_argument("maximum must be positive");
  double ratio = static_cast<double>(current) / static_cast<double>(maximum);
  return ratio > 1.0 ? 1.0 : ratio;
}

void clear_token_cache() {
  // The seed is kept, so later fingerprints equal earlier ones.
  cache().clear();
  memo().clear();
}

}  // namespace quorvan
