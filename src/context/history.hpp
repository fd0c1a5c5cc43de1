// Pure functions over a stored history (a JSON array of {"role", "content"}
// messages, oldest first): the token-aware cut, the per-mode selection and
// the short summary used by intent recognition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/json_util.hpp"

namespace quorvan::context {

// Messages asked from the history loader.
inline constexpr std::size_t HISTORY_LOAD_LIMIT = 80;
// The text of an empty history summary.
inline constexpr const char* NO_PRIOR_CONTEXT = "(no prior context)";

// The newest messages whose content tokens fit in `budget` together, cut at
// the first (newest to oldest) message that does not fit, even when an older
// one would; oldest first. A budget of 0 or less keeps everything.
ordered_json cut_history_to_budget(const ordered_json& messages, std::int64_t budget);

// The history that reaches the model for a mode: empty for no history; the
// last 4 messages for "direct" and "interrupt"; of the last 4, the user and
// assistant messages when the intent shifted; otherwise all of it.
ordered_json select_history(const ordered_json& history, const std::string& mode,
                            bool intent_shifted);

// True for "direct" and "interrupt".
bool is_direct_mode(const std::string& mode);

// "role: content" lines, oldest first, of the last 2 * `max_rounds` user and
// assistant messages with non-blank content that fit in `max_tokens` (the
// newest first; the first misfit is cut to 3 characters per remaining token
// plus "..." when that exceeds 50 characters, and ends the walk); "(no prior
// context)" when nothing is recorded.
std::string build_history_summary(const ordered_json& history, int max_rounds = 3,
                                  std::int64_t max_tokens = 800);

}  // namespace quorvan::context
