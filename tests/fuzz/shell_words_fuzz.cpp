// Shell word and segment splitting of model-written commands; quoting a
// word and splitting it again gives the word back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "skill/executor/shell_words.hpp"

using namespace quorvan::skill;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)split_command_segments(text);
  (void)split_shell_words(text);
  if (!text.empty() && text.find('\0') == std::string::npos) {
    auto words = split_shell_words(shell_quote(text));
    if (!words || words->size() != 1 || (*words)[0].text != text) __builtin_trap();
  }
  return 0;
}
