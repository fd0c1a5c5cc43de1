#include "cli/standard_input.hpp"

#include <unistd.h>

#include <cerrno>

namespace quorvan::cli {

std::optional<std::string> read_standard_input() {
  // Nothing reads standard input through std::cin before these commands, so
  // no text sits in a stdio buffer that a descriptor read would skip.
  std::string text;
  constexpr std::size_t BLOCK = 1 << 16;
  while (true) {
    const std::size_t used = text.size();
    text.resize(used + BLOCK);
    const ssize_t got = ::read(STDIN_FILENO, text.data() + used, BLOCK);
    if (got < 0) {
      text.resize(used);
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.resize(used + static_cast<std::size_t>(got));
    if (got == 0) return text;
  }
}

}  // namespace quorvan::cli
