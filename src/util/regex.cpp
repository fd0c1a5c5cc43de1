#include "util/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace quorvan {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// Runs one match; the result code (>= 0 matched, PCRE2_ERROR_NOMATCH none).
int run_match(const pcre2_code* code, std::string_view subject, MatchData& match,
              std::size_t start = 0) {
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                       match.data, nullptr);
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(rc, buffer, sizeof buffer);
    throw RegexError(reinterpret_cast<const char*>(buffer));
  }
  return rc;
}

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    throw RegexError(std::string(reinterpret_cast<const char*>(buffer)) + " at position " +
                     std::to_string(offset));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
  auto holder = std::make_shared<Code>();
  holder->code = code;
  code_ = std::move(holder);
}

bool Regex::search(std::string_view subject) const {
  MatchData match(code_->code);
  return run_match(code_->code, subject, match) >= 0;
}

std::optional<Regex::Spans> Regex::find_spans(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  MatchData match(code_->code);
  if (run_match(code_->code, subject, match, start) < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
  uint32_t count = pcre2_get_ovector_count(match.data);
  Spans spans;
  for (uint32_t i = 0; i < count; ++i) {
    PCRE2_SIZE begin = ovector[2 * i], end = ovector[2 * i + 1];
    if (begin == PCRE2_UNSET || end < begin) {
      spans.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      spans.emplace_back(begin, end);
    }
  }
  return spans;
}

std::optional<std::vector<std::string>> Regex::find(std::string_view subject) const {
  auto spans = find_spans(subject);
  if (!spans) return std::nullopt;
  std::vector<std::string> groups;
  for (auto [begin, end] : *spans) {
    groups.emplace_back(begin == std::string_view::npos ? std::string_view()
                                                        : subject.substr(begin, end - begin));
  }
  return groups;
}

}  // namespace quorvan
