// The rows one turn leaves in a session, the same for every front end: the
// checks the terminal, bridge and window tests share with the Turn tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/records.hpp"

namespace quorvan::testing {

// Checks that `rows` are exactly one turn: the user's row for `question`
// and, when `answer` is given, the answer row that replies to it (titles,
// counted tokens, the shared meta keys). Reports failures through gtest.
void expect_turn_rows(const std::vector<storage::ConversationRead>& rows,
                      const std::string& question, const std::optional<std::string>& answer);

}  // namespace quorvan::testing
