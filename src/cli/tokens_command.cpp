#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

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

// Counts of several files, in the order given; a file that cannot be read
// has no count. Files are shared out over up to two threads (the counting is
// read-only on the encoding), so a large corpus takes about half the time on
// a machine with two cores.
std::vector<std::optional<std::size_t>> count_files(const BpeEncoding* encoding,
                                                    const std::vector<std::string>& files,
                                                    bool ordinary) {
  std::vector<std::optional<std::size_t>> counts(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::string text;
    for (std::size_t i = next++; i < files.size(); i = next++) {
      std::ifstream in(files[i], std::ios::binary);
      if (in && read_all(in, text)) counts[i] = count_text(encoding, text, ordinary);
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t helpers = std::min<std::size_t>({files.size(), cores, 2}) - 1;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return counts;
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
    const auto counts = count_files(encoding.get(), *files, *ordinary);
    for (std::size_t i = 0; i < files->size(); ++i) {
      if (!counts[i]) {
        std::cerr << "quorvan tokens: cannot read " << (*files)[i] << "\n";
        exit_code = 1;
        continue;
      }
      std::cout << *counts[i] << "\t" << (*files)[i] << "\n";
    }
  });
}

}  // namespace quorvan::cli
