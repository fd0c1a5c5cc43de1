/*
 * Decides whether a finished child process succeeded from its exit code, standard error and
 * standard output, and builds the outcome's error, warning and result texts from them, each
 * truncated to a fixed length. The helpers that read standard error and output work line by line
 * on lowercased text. judge_run calls them only after stripping both streams.
 */
#include "skill/sandbox/base_sandbox.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {

namespace {

constexpr std::array<std::string_view, 6> kErrorPrefixes = {
    "error:", "error ", "traceback (most recent call last)", "exception:", "failed:", "fatal:"};

template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  std::size_t start = 0;
  // The <= test visits a last, possibly empty, piece: "a\nb\n" yields "a", "b" and "", and an
  // empty text yields one empty line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    visit(text.substr(start, end - start));
    start = end + 1;
  }
}

ordered_json text_or_null(const std::string& text) {
  // An empty standard output becomes JSON null rather than an empty string.
  return text.empty() ? ordered_json() : ordered_json(text);
}

}  // namespace

bool stderr_has_real_errors(std::string_view stderr_text) {
  bool real = false;
  for_each_line(stderr_text, [&](std::string_view line) {
    // Once a real error line has been seen, the remaining lines are skipped; "UserWarning:
    // x\nKeyError: 'k'" counts as real because of its second line.
    if (real || strip_whitespace(line).empty()) return;
    std::string lower = to_lower_ascii(line);
    if (lower.find("warning") == std::string::npos && lower.find("deprecat") == std::string::npos) {
      real = true;
    }
  });
  return real;
}

bool output_indicates_error(std::string_view stdout_text) {
  std::string lower = to_lower_ascii(stdout_text);
  for (std::string_view prefix : kErrorPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  std::vector<std::string> lines;
  for_each_line(lower, [&](std::string_view line) {
    std::string stripped = strip_whitespace(line);
    if (!stripped.empty()) lines.push_back(std::move(stripped));
  });
  // Catches a lone error line that the prefixes miss, such as "Errors: 3" or just "error"; with
  // two or more non-blank lines only the prefix test applies.
  return lines.size() == 1 && lines.front().starts_with("error");
}

std::string format_seconds(double seconds) {
  // Integral values print without a fraction (30.0 -> "30"); others take the shortest round-trip
  // form from to_chars (2.5 -> "2.5").
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(seconds);
}

SkillExecutionOutcome judge_run(int exit_code, std::string_view stdout_text,
                                std::string_view stderr_text, const std::string& skill_name) {
  const std::string out = strip_whitespace(stdout_text);
  const std::string err = strip_whitespace(stderr_text);
  SkillExecutionOutcome outcome;
  outcome.skill_name = skill_name;
  if (exit_code != 0) {
    std::string error = "Exit code: " + std::to_string(exit_code);
    if (!err.empty()) error += "\nStderr:\n" + utf8_truncate(err, ERROR_MSG_TRUNCATE_LEN);
    if (!out.empty()) error += "\nStdout:\n" + utf8_truncate(out, STDOUT_TRUNCATE_LEN);
    outcome.result = text_or_null(out);
    outcome.error = std::move(error);
    return outcome;
  }
  // The warning is set before the output test, so an outcome failed by its output still carries
  // it.
  if (!err.empty()) {
    // The script finished; what it wrote to standard error is reported, not
    // taken as failure (libraries log progress and notices there).
    outcome.warning = (stderr_has_real_errors(err) ? "Execution stderr indicates error:\n"
                                                   : "Execution stderr:\n") +
                      utf8_truncate(err, STDERR_TRUNCATE_LEN);
  }
  if (output_indicates_error(out)) {
    outcome.error = "Execution output indicates error:\n" + utf8_truncate(out, STDOUT_TRUNCATE_LEN);
    return outcome;
  }
  outcome.success = true;
  outcome.result = out;
  return outcome;
}

}  // namespace quorvan::skill
