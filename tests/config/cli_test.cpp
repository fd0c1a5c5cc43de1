// The `quorvan config`, `quorvan tokens` and `quorvan paths` commands, run as child processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>

#include "support/temp_dir.hpp"
#include "test_paths.hpp"
#include "util/json_util.hpp"

namespace quorvan {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// The exit status, with the program's standard output and standard error merged into one text.
struct CliRun {
  int status;
  std::string out;
};

// Runs the built program through the shell, so arguments are shell words: callers quote JSON
// values and use `<` for redirection. "2>&1" merges standard error into the captured output.
CliRun run_cli(const std::string& args) {
  std::string command = std::string(QUORVAN_CLI_PATH) + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  // A normal exit gives its exit code; a run ended by a signal gives -1, which fails every status
  // check.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Cli, ShowCreatesTheFileAndMasksSecrets) {
  TempHome home;
  fs::path file = home.path() / "quorvan" / "config.json";
  // The first `config show` creates the file. Its opening "{\n  " shows it is written as JSON
  // indented by two spaces.
  CliRun first = run_cli("config show");
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(read_file(file).substr(0, 4), "{\n  ");

  ordered_json data = ordered_json::parse(read_file(file));
  data["llm"]["profiles"]["default"]["api_key"] = "sk-live-123";
  data["im"]["feishu"]["app_secret"] = "feishu-secret";
  write_file(file, data.dump(2));
  CliRun shown = run_cli("config show");
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out.find("sk-live-123"), std::string::npos);
  EXPECT_EQ(shown.out.find("feishu-secret"), std::string::npos);
  // A secret is printed as eight asterisks even by `config get`, not only by `show`.
  EXPECT_EQ(run_cli("config get llm.profiles.default.api_key").out, "********\n");
  EXPECT_EQ(run_cli("config get app.name").out, "Quorvan\n");
  // Getting a whole section prints it as indented JSON.
  EXPECT_EQ(run_cli("config get agent").out, "{\n  \"max_iterations\": 100\n}\n");
  EXPECT_NE(run_cli("config get no.such.key").status, 0);
}

TEST(Cli, SetValidatesAndKeepsMessagingCredentials) {
  TempHome home;
  fs::path file = home.path() / "quorvan" / "config.json";
  // The file lives under the temporary home, so each test starts with no configuration.
  ASSERT_EQ(run_cli("config path").out, file.string() + "\n");
  ASSERT_EQ(run_cli("config show").status, 0);
  ordered_json data = ordered_json::parse(read_file(file));
  data["im"]["feishu"] = {{"app_id", "cli_a"}, {"app_secret", "xyz"}};
  write_file(file, data.dump(2));
  std::string before = read_file(file);

  // A refused value is named in the message, and the file stays byte for byte as it was.
  CliRun refused = run_cli("config set llm.active_profile no-such");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("no-such"), std::string::npos) << refused.out;
  EXPECT_EQ(read_file(file), before);

  ASSERT_EQ(run_cli("config set app.theme dark").status, 0);
  ASSERT_EQ(run_cli("config set agent.max_iterations 7").status, 0);
  ordered_json after = ordered_json::parse(read_file(file));
  EXPECT_EQ(after["app"]["theme"], "dark");
  EXPECT_EQ(after["agent"]["max_iterations"], 7);
  EXPECT_EQ(after["im"]["feishu"]["app_secret"], "xyz");

  // Sections the typed model does not declare are stored too, beside what
  // they already hold; a key the model would drop is refused, not lost.
  const std::pair<const char*, ordered_json> stored[] = {
      {"im.feishu.app_id", "cli_b"},
      {"im.feishu.app_secret", "new-secret"},
      {"im.feishu.allowed_senders", {"ou_1", "ou_2"}},
  };
  for (const auto& [key, value] : stored) {
    // dump() gives JSON text, for example ["ou_1","ou_2"]. The single quotes pass it to the
    // program as one shell argument.
    CliRun r = run_cli(std::string("config set ") + key + " '" + value.dump() + "'");
    EXPECT_EQ(r.status, 0) << key << ": " << r.out;
  }
  after = ordered_json::parse(read_file(file));
  EXPECT_EQ(after["im"]["feishu"], (ordered_json{{"app_id", "cli_b"},
                                                 {"app_secret", "new-secret"},
                                                 {"allowed_senders", {"ou_1", "ou_2"}}}));
  EXPECT_EQ(after["app"]["theme"], "dark");
  before = read_file(file);
  // An unknown key of a declared section is refused rather than silently dropped.
  CliRun dropped = run_cli("config set app.no_such_setting 1");
  EXPECT_NE(dropped.status, 0);
  EXPECT_NE(dropped.out.find("app.no_such_setting"), std::string::npos) << dropped.out;
  EXPECT_EQ(read_file(file), before);
}

TEST(Cli, BrokenFileIsReportedAndLeftAlone) {
  TempHome home;
  fs::path file = home.path() / "quorvan" / "config.json";
  // A truncated file: the set must fail, name the file's path, and leave the text untouched.
  write_file(file, "{\"app\": ");
  CliRun r = run_cli("config set app.theme dark");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(file.string()), std::string::npos) << r.out;
  EXPECT_EQ(read_file(file), "{\"app\": ");
}

TEST(Cli, TokensCountsLikeTheProgramsBudgeting) {
  TempHome home;
  // A special-token string makes the budget fall back to the estimate
  // (26 ASCII characters / 3.5 = 7); plain text is encoded.
  const std::pair<const char*, const char*> cases[] = {
      {"before <|endoftext|> after", "7"},
      {"hello world", "2"},
  };
  // Each text is counted for both models, once by path and once from standard input. A path gives
  // "count<TAB>path", while standard input gives the count alone.
  for (const auto& [text, expected] : cases) {
    fs::path file = home.path() / "text.txt";
    write_file(file, text);
    for (const char* model : {"gpt-4", "gpt-4o"}) {
      CliRun r = run_cli(std::string("tokens --model ") + model + " " + file.string());
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, std::string(expected) + "\t" + file.string() + "\n") << text << model;
      EXPECT_EQ(run_cli("tokens --model " + std::string(model) + " < " + file.string()).out,
                std::string(expected) + "\n");
    }
  }
  // --ordinary encodes special-token strings as ordinary text (as the
  // encodings' reference tokenizer does); plain text counts the same.
  const std::pair<const char*, const char*> ordinary[] = {
      {"before <|endoftext|> after", "8"},
      {"hello world", "2"},
  };
  // With --ordinary the special-token string is encoded as plain text, giving 8 instead of the
  // estimate of 7.
  for (const auto& [text, expected] : ordinary) {
    fs::path file = home.path() / "text.txt";
    write_file(file, text);
    CliRun r = run_cli("tokens --ordinary " + file.string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(expected) + "\t" + file.string() + "\n") << text;
  }
}

TEST(Cli, TokensOfSeveralFilesKeepTheirOrder) {
  TempHome home;
  // Files are counted on more than one thread; the lines still come in the
  // order given, and a file that cannot be read is named and fails the run
  // without hiding the others.
  std::vector<std::pair<fs::path, std::string>> files;
  std::string args = "tokens --ordinary";
  // File i holds i*50+1 copies of "hello world ". For example, file 0 has 1 copy and counts 3;
  // file 5 has 251 copies and counts 2*251+1 = 503.
  for (int i = 0; i < 6; ++i) {
    fs::path file = home.path() / ("text" + std::to_string(i) + ".txt");
    std::string text;
    for (int j = 0; j <= i * 50; ++j) text += "hello world ";
    write_file(file, text);
    files.emplace_back(file, std::to_string(2 * (i * 50 + 1) + 1));  // "hello", " world"..., " "
    args += " " + file.string();
    // The missing file sits between the third and fourth files, so later files must still be
    // counted.
    if (i == 2) args += " " + (home.path() / "missing.txt").string();
  }
  CliRun r = run_cli(args);
  EXPECT_NE(r.status, 0);
  // Standard error is unbuffered and standard output is not: the error line
  // may come anywhere in the merged output.
  const std::string error =
      "quorvan tokens: cannot read " + (home.path() / "missing.txt").string() + "\n";
  std::string out = r.out;
  // Removing the error line wherever it landed leaves the six count lines, which must be in
  // argument order.
  const auto at = out.find(error);
  ASSERT_NE(at, std::string::npos) << out;
  out.erase(at, error.size());
  std::string expected;
  for (const auto& [file, count] : files) expected += count + "\t" + file.string() + "\n";
  EXPECT_EQ(out, expected);
}

TEST(Cli, PathsDetectsPackagedMode) {
  TempHome home;
  // "Yes" and "TRUE" both read as true, so case is ignored; "2" and the empty string read as
  // false.
  const std::pair<const char*, const char*> cases[] = {
      {"Yes", "True"}, {"TRUE", "True"}, {"2", "False"}, {"", "False"}};
  for (const auto& [value, shown] : cases) {
    testing::ScopedEnv env("QUORVAN_PACKAGED", value);
    CliRun r = run_cli("paths");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string("  detected_packaged_runtime: ") + shown + "\n"),
              std::string::npos)
        << value;
  }
}

}  // namespace
}  // namespace quorvan
