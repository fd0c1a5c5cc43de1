// The start-up sequence: through the real program for its steps and fatal
// failures, in a forked child for the hooks, and the pieces it is made of.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/bootstrap.hpp"
#include "cli_fixture.hpp"
#include "im/feishu_autostart.hpp"
#include "storage/database_manager.hpp"
#include "util/logger.hpp"

namespace quorvan::testing {
namespace {
namespace fs = std::filesystem;

// Substring test used for the stdout, stderr and log checks; an empty part always matches.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Opens the database read-only and lists its table names sorted by name, so the result can be
// compared to a sorted vector exactly; if the open fails the list stays empty, and the handle is
// closed either way because sqlite may return one even on failure.
std::vector<std::string> table_names(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::vector<std::string> names;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return names;
}

// The target is created first and existing files are overwritten, so a copy into a folder that
// already exists merges into it.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

class Bootstrap : public CliTest {
 protected:
  // A verify pipeline that prints the PATH it was started with.
  fs::path path_printer() {
    // The script is written into the test's own home, and it prints the PATH the program hands to
    // its children, not the PATH the test set.
    fs::path script = home_.path() / "print_path.py";
    write_file(script, "import os\nprint('PATH=' + os.environ['PATH'])\n");
    return script;
  }
};

TEST_F(Bootstrap, FirstStartCreatesFilesFoldersAndDatabase) {
  // Listing sessions needs the full start-up yet prints a fixed one-line answer on an empty
  // database.
  CliRun r = quorvan({"sessions", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No sessions.\n");
  EXPECT_EQ(r.err, "") << "info lines stay in the log file";
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "config.json"));
  for (const char* folder : {"workspace", "skills", "db", "logs"}) {
    EXPECT_TRUE(fs::is_directory(data_dir() / folder)) << folder;
  }
  EXPECT_EQ(table_names(db_file()),
            (std::vector<std::string>{"conversations", "sessions", "skills"}));
  std::string log = read_file(log_file());
  // These lines must appear in this order but may have other lines between them; the db version
  // line is listed twice because the log holds it twice.
  const char* in_order[] = {
      "[bootstrap] phase 1: config system initialized",
      "[bootstrap] config version: ",
      "[bootstrap] db version: None (up to date)",
      "[bootstrap] phase 3: database connection initialized",
      "[bootstrap] uv found (bundled): ",
      "[bootstrap] phase 7: syncing skills...",
      "[bootstrap] skill sync completed successfully",
      "[bootstrap] config dir ready: ",
      "[bootstrap] config file ready: ",
      "[bootstrap] db version: None (up to date)",
      "[bootstrap] workspace dir ready: ",
      "[bootstrap] db path ready: ",
      "[bootstrap] db url: sqlite",
      "[bootstrap] skills dir ready: ",
      "[bootstrap] logs dir ready: ",
      "[bootstrap] all singletons initialized: OK",
      "[bootstrap] config validation: OK",
      "[bootstrap] all phases completed successfully",
  };
  // Each search starts where the previous match began, so a line found only earlier in the log
  // fails the order check and the whole log is printed.
  std::size_t at = 0;
  for (const char* line : in_order) {
    std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // The program's own stand-in (resources/bin) is found before the one on PATH.
  EXPECT_TRUE(contains(log, "uv found (bundled): ")) << log;
}

TEST_F(Bootstrap, MissingUvIsFatalWithTheFramedMessage) {
  // PATH is narrowed to system folders, which drops the fixture's bin folder and the uv script in
  // it.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  // The program's resources without their bin folder (no bundled uv).
  const fs::path resources = home_.path() / "resources";
  // Every entry of the real resources folder except bin is linked in, so the program keeps its
  // usual resources but has no bundled uv.
  fs::create_directories(resources);
  const fs::path real = fs::path(QUORVAN_TEST_SOURCE_DIR) / "resources";
  for (const auto& entry : fs::directory_iterator(real)) {
    if (entry.path().filename() != "bin")
      fs::create_directory_symlink(entry.path(), resources / entry.path().filename());
  }
  ScopedEnv resources_env("QUORVAN_RESOURCES_DIR", resources.string());
  CliRun r = quorvan({"doctor"});
  // Exit code 1 with nothing on stdout; the framed message starts with a rule of 70 '=' characters
  // followed by the heading line.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, app::uv_missing_message())) << r.err;
  EXPECT_TRUE(contains(r.err, "\n" + std::string(70, '=') + "\nUV NOT INSTALLED\n"));
  EXPECT_TRUE(
      contains(r.err,
               "[bootstrap] CRITICAL ERROR: quorvan::app::BootstrapError: uv is not installed\n"
               "[bootstrap] traceback: \n"))
      << r.err;
}

TEST_F(Bootstrap, LocalSandboxNeedsNoUv) {
  // The sandbox provider is set before PATH is narrowed; with the local provider doctor succeeds
  // without any uv.
  ASSERT_EQ(quorvan({"config", "set", "skills.execution.sandbox_provider", "local"}).status, 0);
  ScopedEnv path("PATH", "/usr/bin:/bin");
  CliRun r = quorvan({"doctor"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Bootstrap, ShippedUvGoesInFrontOfPathOnce) {
  fs::path resources = home_.path() / "res";
  // A copied resources tree with an executable bin/uv makes the bundled lookup succeed.
  copy_tree(fs::path(QUORVAN_TEST_SOURCE_DIR) / "resources", resources);
  fs::create_directories(resources / "bin");
  write_file(resources / "bin" / "uv", "#!/bin/sh\n");
  ::chmod((resources / "bin" / "uv").c_str(), 0755);
  ScopedEnv resources_env("QUORVAN_RESOURCES_DIR", resources.string());
  // The verify command runs the PATH-printing script, so its stdout shows the PATH the program
  // passes on.
  ScopedEnv pipeline("QUORVAN_VERIFY_PIPELINE", path_printer().string());
  const std::string bin = (resources / "bin").string();

  ScopedEnv path("PATH", "/usr/bin:/bin");
  CliRun r = quorvan({"verify"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Worked case: PATH /usr/bin:/bin becomes <res>/bin:/usr/bin:/bin, with the bundled folder put
  // first.
  EXPECT_TRUE(contains(r.out, "PATH=" + bin + ":/usr/bin:/bin\n")) << r.out;
  EXPECT_TRUE(contains(read_file(log_file()), "uv found (bundled): " + bin + "/uv"));

  // Second run: when the bin folder is already in the middle of PATH, the printed PATH is
  // unchanged, so it is neither added again nor moved to the front.
  ScopedEnv already("PATH", "/usr/bin:" + bin + ":/bin");
  r = quorvan({"verify"});
  EXPECT_TRUE(contains(r.out, "PATH=/usr/bin:" + bin + ":/bin\n")) << r.out;
}

TEST_F(Bootstrap, BrokenConfigurationIsFatal) {
  // A truncated JSON file makes start-up fail; the error names the file, and the file is left
  // exactly as written.
  write_file(data_dir() / "config.json", "{\"app\": ");
  CliRun r = quorvan({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "[bootstrap] CRITICAL ERROR: ")) << r.err;
  EXPECT_TRUE(contains(r.err, (data_dir() / "config.json").string())) << r.err;
  EXPECT_EQ(read_file(data_dir() / "config.json"), "{\"app\": ");
}

TEST_F(Bootstrap, ShortCommandsDoNotNeedStartUp) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  CliRun r = quorvan({"config", "get", "app.name"});
  EXPECT_EQ(r.status, 0);
  // No logs folder means the start-up sequence did not run for this command.
  EXPECT_FALSE(fs::exists(data_dir() / "logs"));
}

// Runs `body` in a forked child with standard error sent to `err_file`;
// returns the child's exit status.
int in_child(const std::function<int()>& body, const fs::path& err_file) {
  // Forking keeps process-wide state that the body changes, such as the bridge-started flag,
  // inside the child.
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* err = std::freopen(err_file.c_str(), "w", stderr);
    (void)err;
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    // _exit skips destructors and exit handlers, so the logger and stdio buffers are flushed
    // first; otherwise the parent could read an incomplete log.
    flush_logger();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Bootstrap, FailedSkillSyncIsLoggedAndStartUpCompletes) {
  fs::path err = home_.path() / "err.txt";
  int status = in_child(
      [&] {
        storage::DatabaseManager db;
        app::BootstrapOptions options;
        options.db = &db;
        options.console_log = false;
        // The injected sync throws, so start-up must log the failure and carry on to the end.
        options.skill_sync = [] { throw std::runtime_error("sync exploded"); };
        app::bootstrap_sync(options);
        return 0;
      },
      err);
  EXPECT_EQ(status, 0) << read_file(err);
  std::string log = read_file(log_file());
  // Each later search starts from the previous hit, so the lines must appear in this order; an
  // npos position makes every later find return npos too.
  std::size_t failed = log.find("[bootstrap] skill sync failed: sync exploded");
  ASSERT_NE(failed, std::string::npos) << log;
  std::size_t trace =
      log.find("[bootstrap] traceback: \nstd::runtime_error: sync exploded", failed);
  std::size_t warning = log.find("[bootstrap] continuing without skill sync...", trace);
  std::size_t done = log.find("[bootstrap] all phases completed successfully", warning);
  EXPECT_NE(trace, std::string::npos) << log;
  EXPECT_NE(warning, std::string::npos);
  EXPECT_NE(done, std::string::npos);
  // The warning level shows in the log's formatted level column.
  EXPECT_TRUE(contains(log, "| WARNING  |"));
}

TEST_F(Bootstrap, BridgeStartsOnlyWhenAskedAndConfigured) {
  fs::path err = home_.path() / "err.txt";
  // An allowed-sender list in the config and both credentials in the environment make the bridge
  // configured.
  ASSERT_EQ(quorvan({"config", "set", "im.feishu.allowed_senders", R"(["ou_1"])"}).status, 0);
  ScopedEnv app_id("FEISHU_APP_ID", "cli_0123456789abcdef");
  ScopedEnv secret("FEISHU_APP_SECRET", "s3cret");
  // Each pass runs in its own child, so the started flag from the long-running pass cannot reach
  // the other pass.
  for (bool long_running : {false, true}) {
    int status = in_child(
        [&] {
          storage::DatabaseManager db;
          app::BootstrapOptions options;
          options.db = &db;
          options.console_log = false;
          int started = 0;
          // The starter adds 1 for a call with the expected credentials and a held lock and 100
          // otherwise, so the exit code counts the calls and checks them.
          const im::FeishuBridgeStarter starter = [&](const im::FeishuCredentials& c,
                                                      std::shared_ptr<im::BridgeLock> lock) {
            started +=
                c.app_id == "cli_0123456789abcdef" && c.app_secret == "s3cret" && lock ? 1 : 100;
          };
          // bootstrap alone must not start the bridge; only the explicit calls below may.
          app::bootstrap(options);
          // Long-running front ends start the bridge after the sequence; a
          // second request in the same process does not start another.
          if (long_running) {
            im::start_feishu_if_configured(starter);
            im::start_feishu_if_configured(starter);
          }
          // Worked values: the short-lived pass gives 0 + 0 = 0; the long-running pass gives 1 for
          // a single accepted start plus 10 for the flag, 11; a second start would give 12.
          return started + (im::feishu_bridge_started() ? 10 : 0);
        },
        err);
    EXPECT_EQ(status, long_running ? 11 : 0) << read_file(err);
  }
}

TEST(BootstrapParts, EnvFileKeepsExistingVariables) {
  TempDir dir;
  fs::path file = dir.path() / ".env";
  // The lines cover a comment, a plain pair, an export with a single-quoted '#', a key already
  // set, a trailing comment and a line with no '='.
  write_file(file,
             "# comment\n"
             "QV_TEST_NEW=plain value\n"
             "export QV_TEST_EXPORTED='quoted # kept'\n"
             "QV_TEST_SET=from file\n"
             "QV_TEST_COMMENT=value # note\n"
             "not a pair\n");
  // QV_TEST_SET is preset so the file must not overwrite it; the other keys are unset, so the file
  // is their only source.
  ScopedEnv set("QV_TEST_SET", "from environment");
  ScopedEnv a("QV_TEST_NEW", std::nullopt), b("QV_TEST_EXPORTED", std::nullopt),
      c("QV_TEST_COMMENT", std::nullopt);
  // Returns 3, the variables actually set; the preset key, the comment and the malformed line are
  // not counted.
  EXPECT_EQ(app::load_env_file(file), 3);
  EXPECT_STREQ(std::getenv("QV_TEST_NEW"), "plain value");
  EXPECT_STREQ(std::getenv("QV_TEST_EXPORTED"), "quoted # kept");
  EXPECT_STREQ(std::getenv("QV_TEST_SET"), "from environment");
  // An unquoted '#' after a space starts a comment, so only 'value' is kept.
  EXPECT_STREQ(std::getenv("QV_TEST_COMMENT"), "value");
  // A missing file loads zero variables rather than failing.
  EXPECT_EQ(app::load_env_file(dir.path() / "missing"), 0);
}

TEST(BootstrapParts, BridgeLockIsExclusive) {
  TempDir dir;
  // The data folder is not created by the test, yet the first acquire must succeed.
  fs::path file = dir.path() / "data" / "feishu_bridge.lock";
  auto first = im::BridgeLock::try_acquire(file);
  ASSERT_TRUE(first);
  // A second acquire fails while the first handle lives, even within the same process.
  EXPECT_FALSE(im::BridgeLock::try_acquire(file));
  // Dropping the first handle releases the lock, so acquiring works again.
  first.reset();
  EXPECT_TRUE(im::BridgeLock::try_acquire(file));
}

TEST(BootstrapParts, CredentialsFromFileThenEnvironment) {
  ScopedEnv id("FEISHU_APP_ID", "env_id");
  ScopedEnv secret("FEISHU_APP_SECRET", std::nullopt);
  // With the secret unset and no im section in the file, no credentials are returned even though
  // an app id is in the environment.
  EXPECT_FALSE(im::feishu_credentials(ordered_json::object()));
  // An empty file value falls back to the environment: app_id comes from the environment,
  // app_secret from the file.
  auto c = im::feishu_credentials(
      ordered_json{{"im", {{"feishu", {{"app_id", ""}, {"app_secret", "file_secret"}}}}}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->app_id, "env_id");
  EXPECT_EQ(c->app_secret, "file_secret");
}

}  // namespace
}  // namespace quorvan::testing
