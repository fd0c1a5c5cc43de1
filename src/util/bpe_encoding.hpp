// Byte-pair-encoding tokenizers (cl100k_base, o200k_base).
//
// A text is cut into pieces as the encoding's pre-tokenisation pattern cuts it
// (by the hand-written splitter of bpe_split.hpp), then
// each piece is merged pair by pair, lowest rank first, until no adjacent pair
// is a token. Counting and encoding treat the whole text as ordinary text:
// special-token strings such as "<|endoftext|>" are encoded like any other
// characters; callers that must refuse them ask `contains_special_token`.
//
// Invalid UTF-8 never fails: each byte that does not belong to a well-formed
// sequence is replaced by U+FFFD before encoding, so it counts as the tokens of
// one replacement character (what a text decoder would have produced).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/bpe_ranks.hpp"
#include "util/bpe_split.hpp"

namespace quorvan {

class BpeEncoding {
 public:
  // `name` is "cl100k_base" or "o200k_base" (it names the split pattern of
  // split_by_pattern); `rules` the matching hand-written splitter.
  BpeEncoding(std::string name, RankTable ranks, bpe::SplitRules rules,
              std::vector<std::string> special_tokens);
  ~BpeEncoding();
  BpeEncoding(const BpeEncoding&) = delete;
  BpeEncoding& operator=(const BpeEncoding&) = delete;

  // "cl100k_base" or "o200k_base" built from the `.tiktoken` file of that
  // name in `folder`; throws std::runtime_error when the file cannot be read
  // or the name is unknown. With a `cache_dir`, the rank table goes through
  // its binary copy there (RankTable::load_cached).
  static std::unique_ptr<BpeEncoding> load(std::string_view name,
                                           const std::filesystem::path& folder,
                                           const std::filesystem::path& cache_dir = {});

  const std::string& name() const { return name_; }
  const RankTable& ranks() const { return ranks_; }

  // Number of tokens of `text`.
  std::size_t count(std::string_view text) const;
  // Token ranks of `text`.
  std::vector<Rank> encode(std::string_view text) const;
  // The pre-tokenisation pieces of `text` (valid UTF-8 expected).
  std::vector<std::string_view> split(std::string_view text) const;
  // The same pieces as cut by the encoding's split pattern with PCRE2 (the
  // reference the splitter is tested against; compiled on first use, throws
  // std::runtime_error when it does not compile).
  std::vector<std::string_view> split_by_pattern(std::string_view text) const;
  // Whether `text` holds one of the encoding's special-token strings.
  bool contains_special_token(std::string_view text) const;

  // Sees every text handed to count() or encode() of any encoding, on the
  // calling thread, before it is tokenized: the counting hook through which
  // tests prove that a text is tokenized once. One observer per process;
  // nullptr removes it. Costs one relaxed atomic load per call when unset.
  using Observer = std::function<void(const BpeEncoding&, std::string_view text)>;
  static void set_observer(Observer observer);

 private:
  const void* pattern_code() const;
  template <class OnPart>
  void merge(const char* piece, std::size_t size, OnPart&& on_part) const;
  std::size_t count_piece(const char* piece, std::size_t size) const;
  void notify(std::string_view text) const;

  std::string name_;
  RankTable ranks_;
  bpe::Splitter splitter_;
  std::vector<std::string> special_tokens_;
  mutable std::once_flag pattern_once_;
  mutable void* code_ = nullptr;  // pcre2_code_8, set once by pattern_code()
};

// The encoding of that name, loaded on first use from the assets folder
// (`assets_dir()`), with the binary rank tables kept in
// `user_cache_dir()`/tokenizers, and held for the life of the process. nullptr when the
// rank file is missing or unreadable (the failure is logged once per folder).
std::shared_ptr<const BpeEncoding> get_bpe_encoding(std::string_view name);

}  // namespace quorvan
