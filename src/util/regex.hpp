// Regular expressions over PCRE2 (JIT-compiled when available). Patterns are
// read in UTF mode with Unicode character classes, so \d, \w and \s mean what
// they mean in Python's `re` for text; subjects that are not valid UTF-8 are
// still searched (invalid sequences never match a character).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvan {

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegexOptions {
  bool ignore_case = false;
  // ^ and $ match at line breaks as well.
  bool multiline = false;
};

class Regex {
 public:
  // Throws RegexError with the compiler's message and the offset
  // ("missing closing parenthesis at position 4").
  explicit Regex(std::string_view pattern, RegexOptions options = {});

  // Whether the pattern matches anywhere in `subject`.
  bool search(std::string_view subject) const;

  // The groups of the first match (index 0 is the whole match; a group that
  // did not take part is empty), or nullopt when there is none.
  std::optional<std::vector<std::string>> find(std::string_view subject) const;

  // Byte offsets (begin, end) of the groups of the first match at or after
  // `start`; a group that did not take part has std::string_view::npos for both.
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  std::optional<Spans> find_spans(std::string_view subject, std::size_t start = 0) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace quorvan
