// Reading the whole of standard input (`agent -m -`, `tokens`).
#pragma once

#include <optional>
#include <string>

namespace quorvan::cli {

// Everything on standard input up to its end, read in large blocks straight
// from the descriptor (a character-wise read through std::cin, which stays
// synchronised with C stdio, costs more than counting the text's tokens).
// std::nullopt when the read fails.
std::optional<std::string> read_standard_input();

}  // namespace quorvan::cli
