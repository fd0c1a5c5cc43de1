#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/standard_input.hpp"
#include "util/token_counter.hpp"

namespace quorvan::cli {

namespace {

// Tokens of a whole text, counted as the program's budgeting counts it (a
// text holding a special-token string gets the estimate), or with `ordinary`
// as the encoding counts it (special-token strings are ordinary text).
std::size_t count_text(const BpeEncoding* encoding, std::string_view text, bool ordinary) {
  if (ordinary && encoding) return encoding->count(text);
  return count_tokens_with(encoding, text);
}

bool read_all(std::istream& in, std::string& out) {
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = std::move(buffer).str();
  return !in.bad();
}

}  // namespace

void register_tokens_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("tokens", "Count the tokens of files or of standard input");
  auto model = std::make_shared<std::string>(DEFAULT_TOKEN_MODEL);
  auto files = std::make_shared<std::vector<std::string>>();
  cmd->add_option("--model", *model, "Model whose tokenizer counts (default gpt-4)");
  auto ordinary = std::make_shared<bool>(false);
  cmd->add_flag("--ordinary", *ordinary,
                "Count special-token strings such as <|endoftext|> as ordinary text");
  cmd->add_option("files", *files, "Files to count (standard input when none)");
  cmd->callback([&exit_code, model, files, ordinary] {
    auto encoding = get_tokenizer(*model);
    exit_code = 0;
    std::string text;
    if (files->empty()) {
      if (auto input = read_standard_input()) {
        text = std::move(*input);
      } else {
        std::cerr << "quorvan tokens: cannot read standard input\n";
        exit_code = 1;
        return;
      }
      std::cout << count_text(encoding.get(), text, *ordinary) << "\n";
      return;
    }
    for (const auto& file : *files) {
      std::ifstream in(file, std::ios::binary);
      if (!in || !read_all(in, text)) {
        std::cerr << "quorvan tokens: cannot read " << file << "\n";
        exit_code = 1;
        continue;
      }
      std::cout << count_text(encoding.get(), text, *ordinary) << "\t" << file << "\n";
    }
  });
}

}  // namespace quorvan::cli
