// The configuration file as hostile input: files cut inside a secret, nested
// far too deeply, and secrets that only their meaning gives away. Every row
// runs the real program; none may crash, print bytes of a secret, or (for the
// masking rows) show a credential.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "config/masking.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"
#include "util/json_util.hpp"

namespace quorvan {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

struct CliRun {
  int status;  // exit status; -1 when killed by a signal
  std::string out;
};

CliRun run_cli(const std::string& args) {
  std::string command = std::string(QUORVAN_CLI_PATH) + " " + args + " 2>&1 </dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

fs::path config_file(const TempHome& home) {
  return home.path() / "quorvan" / "config.json";
}

// The template configuration as the program writes it on first use.
ordered_json fresh_config(const TempHome& home) {
  EXPECT_EQ(run_cli("config path").status, 0);
  EXPECT_EQ(run_cli("config show").status, 0);
  return ordered_json::parse(read_file(config_file(home)));
}

// Whether `out` holds any 4-byte piece of `secret`.
bool shows_part_of(const std::string& out, const std::string& secret) {
  for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
    if (out.find(secret.substr(i, 4)) != std::string::npos) return true;
  }
  return false;
}

const char* const kReadingCommands[] = {"config show", "config get app.name", "doctor"};

struct CutRow {
  const char* name;
  std::vector<std::string> path;
};

TEST(HostileConfig, FileCutInsideASecretNamesPlaceNotValue) {
  const CutRow rows[] = {
      {"api_key", {"llm", "profiles", "default", "api_key"}},
      {"app_secret", {"im", "feishu", "app_secret"}},
      {"env", {"env", "DATABASE_URL"}},
  };
  const std::string secret = "QZ7x9Wk2Lp4Rv8Nq3Ts6";
  for (const auto& row : rows) {
    TempHome home;
    ordered_json data = fresh_config(home);
    ordered_json* node = &data;
    for (const auto& key : row.path) node = &(*node)[key];
    *node = secret;
    const std::string full = dump_pretty(data);
    // Cut the file in the middle of the value: an unterminated string.
    const std::string cut = full.substr(0, full.find(secret) + secret.size() / 2);
    write_file(config_file(home), cut);
    for (const char* command : kReadingCommands) {
      CliRun r = run_cli(command);
      SCOPED_TRACE(std::string(row.name) + " / " + command);
      EXPECT_NE(r.status, -1) << r.out;
      EXPECT_FALSE(shows_part_of(r.out, secret)) << r.out;
      EXPECT_NE(r.out.find("line "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("column "), std::string::npos) << r.out;
    }
    EXPECT_EQ(read_file(config_file(home)), cut);
  }
}

TEST(HostileConfig, DeepNestingIsRefusedWithItsLine) {
  TempHome home;
  fresh_config(home);
  const std::string deep =
      "{\n\"app\":\n" + std::string(100000, '[') + std::string(100000, ']') + "\n}";
  write_file(config_file(home), deep);
  for (const char* command : kReadingCommands) {
    CliRun r = run_cli(command);
    SCOPED_TRACE(command);
    EXPECT_NE(r.status, -1) << "killed by a signal";
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("nested too deeply at line 3"), std::string::npos) << r.out.substr(0, 500);
  }
  // A harmless look-alike: brackets inside a string are not nesting.
  fs::remove(config_file(home));
  ordered_json data = fresh_config(home);
  data["app"]["name"] = std::string(5000, '[');
  write_file(config_file(home), dump_pretty(data));
  EXPECT_EQ(run_cli("config get app.name").out, std::string(5000, '[') + "\n");
}

struct MaskRow {
  const char* name;
  std::vector<std::string> path;
  ordered_json value;
  std::string secret;  // what must never be shown
  std::string kept;    // what must still be shown
};

TEST(HostileConfig, SecretsAreMaskedByMeaning) {
  const MaskRow rows[] = {
      {"header",
       {"llm", "profiles", "default", "extra_headers", "X-Auth-Token"},
       "hdr-0a1b2c3d",
       "hdr-0a1b2c3d",
       "X-Auth-Token"},
      {"plain_header_name",
       {"llm", "profiles", "default", "extra_headers", "X-Custom"},
       "custom-77aa88",
       "custom-77aa88",
       "X-Custom"},
      {"url_userinfo",
       {"llm", "profiles", "default", "base_url"},
       "https://alice:pw-5566zz@llm.example.test/v1",
       "pw-5566zz",
       "llm.example.test/v1"},
      {"env_url",
       {"env", "DATABASE_URL"},
       "postgres://bob:dbpw-8899@db.test/x",
       "dbpw-8899",
       "DATABASE_URL"},
      {"env_plain_name", {"env", "MY_SERVICE"}, "svc-value-4455", "svc-value-4455", "MY_SERVICE"},
      {"numeric_secret",
       {"llm", "profiles", "default", "api_key"},
       987654321,
       "987654321",
       "api_key"},
  };
  for (const auto& row : rows) {
    TempHome home;
    ordered_json data = fresh_config(home);
    ordered_json* node = &data;
    for (const auto& key : row.path) node = &(*node)[key];
    *node = row.value;
    write_file(config_file(home), dump_pretty(data));
    std::string dotted;
    for (const auto& key : row.path) dotted += (dotted.empty() ? "" : ".") + key;
    std::string parent = dotted.substr(0, dotted.rfind('.'));
    const std::string commands[] = {"config show", "config get " + dotted, "config get " + parent,
                                    "doctor"};
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(row.name) + " / " + command);
      CliRun r = run_cli(command);
      EXPECT_NE(r.status, -1);
      EXPECT_EQ(r.out.find(row.secret), std::string::npos) << r.out;
      if (command != "config get " + dotted && command != "doctor") {
        EXPECT_NE(r.out.find(row.kept), std::string::npos) << r.out;
      }
    }
  }
}

TEST(Masking, RulesAndLookAlikes) {
  using config::mask_secrets;
  using config::mask_secrets_at;
  const ordered_json data = {
      {"base_url", "https://u:p@host.test:8080/v1?q=1"},
      {"homepage", "https://host.test/a@b"},  // "@" in the path is not user information
      {"note", "see http://x:y@a.test and ftp://b.test"},
      {"max_tokens", 4096},
      {"api_key", 123},
      {"enabled_key", true},
      {"empty_secret", ""},
      {"env", {{"PATH_EXTRA", "/opt/bin"}, {"NOTHING", ""}}},
      {"extra_headers", {{"X-Trace", "abc"}}},
  };
  const ordered_json masked = mask_secrets(data);
  EXPECT_EQ(masked["base_url"], "https://host.test:8080/v1?q=1");
  EXPECT_EQ(masked["homepage"], "https://host.test/a@b");
  EXPECT_EQ(masked["note"], "see http://a.test and ftp://b.test");
  EXPECT_EQ(masked["max_tokens"], 4096);
  EXPECT_EQ(masked["api_key"], "********");
  EXPECT_EQ(masked["enabled_key"], true);
  EXPECT_EQ(masked["empty_secret"], "");
  EXPECT_EQ(masked["env"], ordered_json({{"PATH_EXTRA", "********"}, {"NOTHING", ""}}));
  EXPECT_EQ(masked["extra_headers"], ordered_json({{"X-Trace", "********"}}));
  EXPECT_EQ(mask_secrets_at({"env", "PATH_EXTRA"}, "/opt/bin"), "********");
  EXPECT_EQ(mask_secrets_at({"app", "name"}, "Quorvan"), "Quorvan");
}

}  // namespace
}  // namespace quorvan
