// Start-up run by several processes at once, and the modes of the private
// files it creates or finds.
#include <sys/stat.h>

#include <thread>

#include "cli_fixture.hpp"
#include "skill/store/library_layout.hpp"
#include "skill/store/skill_fingerprint.hpp"

namespace quorvan::testing {
namespace {
namespace fs = std::filesystem;

// Masks with 07777 so only the permission bits are compared, not the file-type bits, which lets a
// directory be checked against 0700. A path that stat cannot reach gives 0, which fails any
// expected mode instead of throwing.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The home and its layout come from CliTest. The built-in resources are a private copy, so a round
// can edit a built-in skill without touching the source tree.
class StartupSafety : public CliTest {
 protected:
  StartupSafety() {
    // The program's resources as a copy, so that a test can update a
    // built-in skill.
    fs::copy(fs::path(QUORVAN_TEST_SOURCE_DIR) / "resources", resources_,
             fs::copy_options::recursive);
  }

  // Starts `count` runs of `skills list` at once, so that their start-ups race each other over the
  // same home. The runs are returned in launch order once every thread has joined.
  std::vector<CliRun> start_together(int count) {
    std::vector<CliRun> runs(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    // Each lambda captures its own element by reference. The vector is sized before any thread
    // starts and is never grown, so those references stay valid until the joins.
    for (auto& run : runs) threads.emplace_back([&] { run = quorvan({"skills", "list"}); });
    for (auto& t : threads) t.join();
    return runs;
  }

  fs::path builtin(const std::string& name) const {
    return resources_ / "builtin" / "skills" / name;
  }
  fs::path library() const { return data_dir() / "skills"; }

  // Base classes are built before members, so home_ already exists when this path is formed and
  // when the constructor body copies into it.
  fs::path resources_ = home_.path() / "resources";
  // Declared after resources_, so the variable is set from the path that is already initialised.
  ScopedEnv resources_env_{"QUORVAN_RESOURCES_DIR", resources_.string()};
};

// Each round changes the built-ins and then races three start-ups. The library must end up
// matching the built-ins with no backup made, and the log must be free of the two texts checked at
// the end.
TEST_F(StartupSafety, ProcessesStartingTogetherBackUpNothing) {
  const struct {
    const char* what;
    std::function<void()> change;
  } rounds[] = {
      {"fresh home", [] {}},
      {"script of a built-in skill updated",
       [&] { write_file(builtin("pdf") / "scripts" / "zz_update.py", "print('v2')\n"); }},
      {"manifests of two built-in skills updated",
       [&] {
         for (const char* name : {"docx", "xlsx"}) {
           write_file(builtin(name) / "SKILL.md", read_file(builtin(name) / "SKILL.md") + "\nv2\n");
         }
       }},
  };
  // The home is not reset between rounds. A later round starts from the library that the previous
  // round installed, so only the changed skills differ from it.
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    round.change();
    for (const CliRun& r : start_together(3)) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(contains(r.out, "pdf")) << r.out;
    }
    EXPECT_FALSE(fs::exists(skill::library_backup_dir(library())));
    // Equal fingerprints show that the updated file or manifest reached the library copy.
    for (const char* name : {"pdf", "docx", "xlsx"}) {
      EXPECT_EQ(skill::compute_fingerprint(library() / name),
                skill::compute_fingerprint(builtin(name)))
          << name;
    }
  }
  // The log is read once after all rounds, so one backup in any round fails the test.
  const std::string log = read_file(log_file());
  EXPECT_FALSE(contains(log, "Backed up")) << log;
  EXPECT_FALSE(contains(log, "UNIQUE")) << log;
}

// The first doctor run must create every private path with owner-only modes. After they are
// widened by hand, a second run must tighten only those paths and report them on a single log
// line.
TEST_F(StartupSafety, PrivateFilesAreCreatedPrivateAndTightened) {
  ASSERT_EQ(quorvan({"doctor"}).status, 0);
  const fs::path config = data_dir() / "config.json";
  const fs::path db_dir = data_dir() / "db";
  const fs::path logs_dir = data_dir() / "logs";
  const struct {
    fs::path path;
    unsigned mode;
  } private_paths[] = {
      {data_dir(), 0700}, {config, 0600},   {db_dir, 0700},
      {db_file(), 0600},  {logs_dir, 0700}, {log_file(), 0600},
  };
  for (const auto& p : private_paths) EXPECT_EQ(mode_of(p.path), p.mode) << p.path;
  // The side files next to the database are checked only when they exist, since a run need not
  // leave them behind.
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path side = db_file().string() + suffix;
    if (fs::exists(side)) EXPECT_EQ(mode_of(side), 0600u) << side;
  }

  // Widened by hand (or by an older version); the user's own files in the
  // workspace and the skill library are not the program's to tighten.
  const fs::path own = data_dir() / "workspace" / "report.txt";
  write_file(own, "mine\n");
  const struct {
    fs::path path;
    unsigned wide;
  } widened[] = {{data_dir(), 0755}, {config, 0644},     {db_dir, 0755}, {db_file(), 0644},
                 {logs_dir, 0755},   {log_file(), 0644}, {own, 0644},    {library(), 0755}};
  // ASSERT stops the test if a chmod fails, so the later checks never run on modes that were never
  // widened.
  for (const auto& w : widened) ASSERT_EQ(::chmod(w.path.c_str(), w.wide), 0) << w.path;

  ASSERT_EQ(quorvan({"doctor"}).status, 0);
  for (const auto& p : private_paths) EXPECT_EQ(mode_of(p.path), p.mode) << p.path;
  // The user's file and the skill library keep their widened modes: the tightening covers only the
  // paths in private_paths.
  EXPECT_EQ(mode_of(own), 0644u);
  EXPECT_EQ(mode_of(library()), 0755u);
  const std::string log = read_file(log_file());
  const std::string line = "[bootstrap] made private (owner-only access): ";
  ASSERT_TRUE(contains(log, line)) << log;
  // The first and last match being at the same position means the line appears exactly once, even
  // though six paths were tightened.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line";
  EXPECT_TRUE(contains(log, config.string()));

  // A setting changed afterwards keeps the file private.
  ASSERT_EQ(quorvan({"config", "set", "app.theme", "dark"}).status, 0);
  // Rewriting the file for a setting must not widen it again.
  EXPECT_EQ(mode_of(config), 0600u);
}

}  // namespace
}  // namespace quorvan::testing
