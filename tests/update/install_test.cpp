// Installation into a temporary prefix against a stand-in for the running
// program: the helper waits for the stand-in to end, swaps the new copy in
// and starts it, or puts the old copy back when a step fails.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "archive_builder.hpp"
#include "update/installer.hpp"
#include "update_fixture.hpp"
#include "util/hash.hpp"
#include "util/json_util.hpp"

extern char** environ;

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using update::InstallForm;
using update::InstallTarget;
using update::PreviousInstall;
using update::UpdateStatus;

// A process standing in for the running program until it is ended.
class StandIn {
 public:
  // Starts a real process, /bin/sleep 120, so the helper has a living pid to wait for. It throws
  // when the spawn fails, so no test runs with a pid of 0.
  StandIn() {
    // The argument vector must end with nullptr. posix_spawn wants char* const*, which is why the
    // const_cast follows.
    const char* argv[] = {"/bin/sleep", "120", nullptr};
    if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      throw std::runtime_error("cannot start the stand-in");
    }
  }
  // Ending the process in the destructor means a test that leaves early on a failed ASSERT still
  // kills and reaps the sleeper.
  ~StandIn() { end(); }
  int pid() const { return static_cast<int>(pid_); }
  // Can be called more than once: after the first call pid_ is 0 and later calls return at once.
  // Tests call it to stand for the program exiting, and the destructor then does nothing.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// Polls done every 100 ms until the deadline, then checks once more, so a condition that becomes
// true during the last sleep still counts. With the default of 30 s this is about 300 polls.
bool wait_until(const std::function<bool()>& done, int seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// For example, word "new" and exit_code 0 give "#!/bin/sh", then "echo new >> '<marks>'", then
// "exit 0". A nonzero exit_code makes the started copy count as failed.
std::string program_script(const fs::path& marks, const std::string& word, int exit_code = 0) {
  return "#!/bin/sh\necho " + word + " >> '" + marks.string() + "'\nexit " +
         std::to_string(exit_code) + "\n";
}

class InstallTest : public UpdateTest {
 public:
  // The base SetUp runs first because it creates the server and configuration that download() and
  // options() rely on. The old install is then a script that writes "old", a library and version
  // 1.0.0.
  void SetUp() override {
    UpdateTest::SetUp();
    marks_ = home_.path() / "marks.txt";
    // Quotes and spaces in the path reach the helper script intact.
    prefix_ = home_.path() / "my apps" / "Quorvan's $HOME" / "quorvan";
    write_file(prefix_ / "bin" / "quorvan-desktop", program_script(marks_, "old"));
    // The old program must stay executable because a rollback starts it again, as
    // FailedStartRestoresTheOldProgram shows.
    fs::permissions(prefix_ / "bin" / "quorvan-desktop", static_cast<fs::perms>(0755));
    write_file(prefix_ / "lib" / "libq.so", "old lib");
    write_file(prefix_ / "resources" / "version.txt", "1.0.0");
  }

  InstallTarget folder_target() const {
    return {InstallForm::folder, prefix_ / "bin" / "quorvan-desktop", prefix_};
  }

  // The bin/ directory entry and the program both carry 0755, so the extracted program can be run.
  // The other members use the defaults of ArchiveMember. The archive's bytes are returned for
  // serving.
  std::string folder_package(const std::string& new_program) {
    const fs::path archive = home_.path() / "build" / "quorvan-2.0.0.tar.gz";
    fs::create_directories(archive.parent_path());
    write_tar_gz(archive,
                 {{"bin/", "", ArchiveMember::Kind::dir, "", 0755},
                  {"bin/quorvan-desktop", new_program, ArchiveMember::Kind::file, "", 0755},
                  {"lib/libq.so", "new lib"},
                  {"resources/version.txt", "2.0.0"}});
    return read_file(archive);
  }

  // Downloads `content` as version 2.0.0 into the cache through the server.
  void download(const std::string& content, const std::string& name) {
    publish("2.0.0", content, name);
    ASSERT_TRUE(manager()->check_for_update().has_value());
  }

  std::unique_ptr<update::AutoUpdateManager> installing_manager(const InstallTarget& target,
                                                                int wait_pid) {
    auto o = options();
    o.install_target = target;
    o.helper_wait_pid = wait_pid;
    o.helper_settle = std::chrono::seconds(1);
    return std::make_unique<update::AutoUpdateManager>(std::move(o));
  }

  // Returns an empty string until a script first writes, so comparisons such as marks() == "new\n"
  // just fail while waiting.
  std::string marks() const { return fs::exists(marks_) ? read_file(marks_) : ""; }

  fs::path marks_;
  fs::path prefix_;
};

// Each argument is bracketed on its own line, so splitting on spaces, lost quotes or shell
// expansion of $HOME would show up as extra or altered lines.
TEST_F(InstallTest, TheNewProgramStartsWithTheRestartArguments) {
  // The new copy writes each argument it was started with on a line.
  const std::string echo_args = "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" +
                                marks_.string() + "'; done\necho done >> '" + marks_.string() +
                                "'\n";
  download(folder_package(echo_args), "quorvan-2.0.0.tar.gz");
  StandIn running;
  auto o = options();
  o.install_target = folder_target();
  o.helper_wait_pid = running.pid();
  o.helper_settle = std::chrono::seconds(1);
  o.restart_args = {"update", "--finish", "it's two words", "$HOME"};
  update::AutoUpdateManager m(std::move(o));
  ASSERT_TRUE(m.install_update());
  running.end();
  // "done" is written last, so once it appears every argument line is in place. On timeout the
  // marks and the helper log are printed.
  ASSERT_TRUE(wait_until([&] { return marks().ends_with("done\n"); }))
      << marks() << read_file(temp_dir() / "update_2.0.0.log");
  EXPECT_EQ(marks(), "[update]\n[--finish]\n[it's two words]\n[$HOME]\ndone\n");
}

TEST_F(InstallTest, FolderIsSwappedAfterTheProgramExits) {
  download(folder_package(program_script(marks_, "new")), "quorvan-2.0.0.tar.gz");
  StandIn running;
  auto m = installing_manager(folder_target(), running.pid());
  Recorder recorder;
  recorder.attach(*m);
  bool completed = false;
  // The test expects the completion callback to have run by the time install_update returns, and
  // the status to be COMPLETED even though the swap is still pending.
  ASSERT_TRUE(m->install_update([&] { completed = true; })) << recorder.errors().at(0);
  EXPECT_TRUE(completed);
  EXPECT_EQ(m->status(), UpdateStatus::COMPLETED);
  // Nothing is replaced while the program runs.
  EXPECT_EQ(read_file(prefix_ / "resources" / "version.txt"), "1.0.0");
  // The new copy is staged beside the prefix as "<prefix>.new", and the live folder stays at
  // 1.0.0.
  EXPECT_EQ(read_file(fs::path(prefix_.string() + ".new") / "resources" / "version.txt"), "2.0.0");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(marks(), "");

  running.end();
  ASSERT_TRUE(wait_until([&] { return marks() == "new\n"; }))
      << marks() << read_file(temp_dir() / "update_2.0.0.log");
  EXPECT_EQ(read_file(prefix_ / "resources" / "version.txt"), "2.0.0");
  EXPECT_EQ(read_file(prefix_ / "lib" / "libq.so"), "new lib");
  // The old folder is kept as "<prefix>.backup" until the next start settles the install.
  const fs::path backup = prefix_.string() + ".backup";
  EXPECT_EQ(read_file(backup / "resources" / "version.txt"), "1.0.0");
  EXPECT_FALSE(fs::exists(prefix_.string() + ".new"));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(temp_dir() / "update_2.0.0.sh"); }));

  // The next start runs 2.0.0: the installation counts now.
  auto next = manager("2.0.0");
  PreviousInstall outcome = next->settle_previous_install();
  EXPECT_EQ(outcome.result, PreviousInstall::Result::installed);
  EXPECT_EQ(outcome.version, "2.0.0");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(read_json_file(cache_dir() / "cache.json")["installed"], true);
  EXPECT_FALSE(next->has_cached_update());
  // The outcome is reported once: a second settle finds nothing to report.
  EXPECT_EQ(next->settle_previous_install().result, PreviousInstall::Result::none);
}

TEST_F(InstallTest, FailedStartRestoresTheOldProgram) {
  download(folder_package(program_script(marks_, "broken", 3)), "quorvan-2.0.0.tar.gz");
  StandIn running;
  auto m = installing_manager(folder_target(), running.pid());
  ASSERT_TRUE(m->install_update());
  running.end();
  // "broken\nold\n" shows the order: the new copy ran and exited with 3, then the old copy was put
  // back and started.
  ASSERT_TRUE(wait_until([&] { return marks() == "broken\nold\n"; })) << marks();
  ASSERT_TRUE(wait_until([&] { return !fs::exists(temp_dir() / "update_2.0.0.sh"); }));
  EXPECT_EQ(read_file(prefix_ / "resources" / "version.txt"), "1.0.0");
  EXPECT_FALSE(fs::exists(prefix_.string() + ".backup"));
  EXPECT_FALSE(fs::exists(prefix_.string() + ".new"));

  // The old version starts again: the installation failed, the package waits.
  auto next = manager("1.0.0");
  PreviousInstall outcome = next->settle_previous_install();
  EXPECT_EQ(outcome.result, PreviousInstall::Result::failed);
  EXPECT_NE(outcome.log.find("exited with status 3"), std::string::npos) << outcome.log;
  EXPECT_NE(outcome.log.find("restoring the previous program"), std::string::npos) << outcome.log;
  EXPECT_TRUE(next->has_cached_update());
}

TEST_F(InstallTest, AppImageIsReplacedBesideItself) {
  const fs::path appimage = home_.path() / "Applications" / "Quorvan.AppImage";
  write_file(appimage, program_script(marks_, "old"));
  fs::permissions(appimage, static_cast<fs::perms>(0755));
  download(program_script(marks_, "new"), "Quorvan-2.0.0.AppImage");
  // The cached name takes its ending from the served name, so "Quorvan-2.0.0.AppImage" is cached
  // as update_2.0.0.AppImage.
  ASSERT_TRUE(fs::exists(cache_dir() / "update_2.0.0.AppImage"));

  StandIn running;
  // For an AppImage, both the program and the location are the single file.
  auto m = installing_manager({InstallForm::appimage, appimage, appimage}, running.pid());
  ASSERT_TRUE(m->install_update());
  const fs::path fresh = appimage.string() + ".new";
  ASSERT_TRUE(fs::exists(fresh));
  // The staged copy must have the owner execute bit so the helper can start it after the swap.
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(read_file(appimage), program_script(marks_, "old"));

  running.end();
  ASSERT_TRUE(wait_until([&] { return marks() == "new\n"; })) << marks();
  EXPECT_EQ(read_file(appimage), program_script(marks_, "new"));
  // The old AppImage is kept beside the new one with a .backup ending.
  EXPECT_EQ(read_file(appimage.string() + ".backup"), program_script(marks_, "old"));
}

// name labels the case in SCOPED_TRACE, arrange prepares the cache for the case, and error_prefix
// is how the only reported error must begin.
struct Refusal {
  const char* name;
  std::function<void(InstallTest&)> arrange;
  const char* error_prefix;
};

// Every case must fail before touching the install: status ERROR, exactly one error, version still
// 1.0.0, no staged copy, no install.json, and no escaped file.
TEST_F(InstallTest, RefusedInstallationsLeaveTheProgramUntouched) {
  const Refusal cases[] = {
      {"escaping archive",
       [](InstallTest& t) {
         const fs::path archive = t.home_.path() / "evil.tar.gz";
         // An entry climbing out through ../ must make extraction fail. The check for home/evil
         // below confirms nothing landed there.
         write_tar_gz(archive, {{"bin/quorvan-desktop", "x"}, {"../../evil", "x"}});
         t.download(read_file(archive), "quorvan-2.0.0.tar.gz");
       },
       "Install failed: Cannot extract: "},
      {"program missing from the package",
       [](InstallTest& t) {
         const fs::path archive = t.home_.path() / "empty.tar.gz";
         write_tar_gz(archive, {{"resources/version.txt", "2.0.0"}});
         t.download(read_file(archive), "quorvan-2.0.0.tar.gz");
       },
       "Install failed: quorvan-desktop not found"},
      {"package of another form",
       [](InstallTest& t) { t.download("zip bytes", "quorvan-2.0.0.zip"); },
       "Install failed: Unsupported format: .zip"},
      {"package changed after the download",
       [](InstallTest& t) {
         t.download(t.folder_package("#!/bin/sh\n"), "quorvan-2.0.0.tar.gz");
         // Overwriting the cached package after the download makes the stored checksum and
         // signature no longer match its bytes.
         write_file(t.cache_dir() / "update_2.0.0.tar.gz", "tampered");
       },
       "Install failed: Verification failed"},
      {"signature file removed",
       [](InstallTest& t) {
         t.download(t.folder_package("#!/bin/sh\n"), "quorvan-2.0.0.tar.gz");
         // The signature is kept beside the cached package as a .sig file. Without it,
         // verification must fail.
         fs::remove(t.cache_dir() / "update_2.0.0.tar.gz.sig");
       },
       "Install failed: Verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the cache keeps the package from an earlier case from being installed in this one.
    fs::remove_all(cache_dir());
    c.arrange(*this);
    StandIn running;
    auto m = installing_manager(folder_target(), running.pid());
    Recorder recorder;
    recorder.attach(*m);
    EXPECT_FALSE(m->install_update());
    EXPECT_EQ(m->status(), UpdateStatus::ERROR);
    ASSERT_EQ(recorder.errors().size(), 1u);
    // rfind(prefix, 0) == 0 holds only when the error starts with the prefix.
    EXPECT_EQ(recorder.errors()[0].rfind(c.error_prefix, 0), 0u) << recorder.errors()[0];
    EXPECT_EQ(read_file(prefix_ / "resources" / "version.txt"), "1.0.0");
    EXPECT_FALSE(fs::exists(prefix_.string() + ".new"));
    EXPECT_FALSE(fs::exists(cache_dir() / "install.json"));
    EXPECT_FALSE(fs::exists(home_.path() / "evil"));
  }
}

// Pid 1 is given only because the install must fail before any helper waits. With no package the
// error is reported, but the status stays IDLE rather than ERROR.
TEST_F(InstallTest, NothingToInstallWithoutAReadyPackage) {
  auto m = installing_manager(folder_target(), 1);
  Recorder recorder;
  recorder.attach(*m);
  EXPECT_FALSE(m->install_update());
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"No update to install"});
  EXPECT_EQ(m->status(), UpdateStatus::IDLE);
}

TEST_F(InstallTest, UnwritableFolderCannotUpdateItself) {
  // The superuser ignores mode bits, so the read-only parent would not stop it.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  download(folder_package("#!/bin/sh\n"), "quorvan-2.0.0.tar.gz");
  // A read-only parent stops the sibling .new and .backup folders from being created. Permissions
  // are restored before the ASSERT, so an early return still leaves the temp home removable.
  fs::permissions(prefix_.parent_path(), static_cast<fs::perms>(0555));
  auto m = installing_manager(folder_target(), 1);
  Recorder recorder;
  recorder.attach(*m);
  EXPECT_FALSE(m->install_update());
  fs::permissions(prefix_.parent_path(), static_cast<fs::perms>(0755));
  ASSERT_EQ(recorder.errors().size(), 1u);
  EXPECT_EQ(recorder.errors()[0], "Install failed: this copy cannot update itself: " +
                                      prefix_.parent_path().string() + " is not writable");
}

TEST_F(InstallTest, SystemPackageGoesThroughPkexec) {
  const fs::path tools = home_.path() / "tools";
  const fs::path calls = home_.path() / "pkexec-calls.txt";
  // The fake pkexec records its arguments and exits with PKEXEC_STATUS, or 0 when unset. Putting
  // tools first on PATH makes it the one found.
  write_file(tools / "pkexec",
             "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\nexit ${PKEXEC_STATUS:-0}\n");
  fs::permissions(tools / "pkexec", static_cast<fs::perms>(0755));
  ScopedEnv path("PATH", tools.string() + ":/usr/bin:/bin");
  const fs::path program = home_.path() / "usr" / "bin" / "quorvan-desktop";
  write_file(program, program_script(marks_, "restarted"));
  fs::permissions(program, static_cast<fs::perms>(0755));
  download("deb bytes", "quorvan_2.0.0_amd64.deb");
  const fs::path package = cache_dir() / "update_2.0.0.deb";
  const InstallTarget target{InstallForm::system_package, program, program};

  {
    // Exit status 126 from pkexec is reported as the dpkg exit code, and the package stays cached
    // for a retry.
    ScopedEnv refused("PKEXEC_STATUS", "126");
    auto m = installing_manager(target, 1);
    Recorder recorder;
    recorder.attach(*m);
    EXPECT_FALSE(m->install_update());
    ASSERT_EQ(recorder.errors().size(), 1u);
    EXPECT_EQ(recorder.errors()[0], "Install failed: dpkg -i failed with exit code 126");
    EXPECT_TRUE(m->has_cached_update());
  }

  StandIn running;
  auto m = installing_manager(target, running.pid());
  ASSERT_TRUE(m->install_update());
  // Two identical lines are expected: the refused call and the successful one, each "dpkg -i" with
  // the cached package path.
  EXPECT_EQ(read_file(calls),
            "dpkg -i " + package.string() + "\ndpkg -i " + package.string() + "\n");
  running.end();
  EXPECT_TRUE(wait_until([&] { return marks() == "restarted\n"; })) << marks();
}

TEST_F(InstallTest, WithoutPkexecTheErrorNamesTheCommand) {
  // PATH points to a directory holding no pkexec. The error then gives the manual rpm command with
  // the package path in single quotes.
  ScopedEnv path("PATH", (home_.path() / "nothing").string());
  download("rpm bytes", "quorvan-2.0.0.x86_64.rpm");
  const fs::path program = home_.path() / "usr" / "bin" / "quorvan-desktop";
  auto m = installing_manager({InstallForm::system_package, program, program}, 1);
  Recorder recorder;
  recorder.attach(*m);
  EXPECT_FALSE(m->install_update());
  ASSERT_EQ(recorder.errors().size(), 1u);
  EXPECT_EQ(recorder.errors()[0],
            "Install failed: pkexec is not available; install the package with: sudo rpm -Uvh '" +
                (cache_dir() / "update_2.0.0.rpm").string() + "'");
}

// Expected detection: bin/<program> next to a resources folder is a folder install rooted at the
// parent of bin. A given AppImage path wins and becomes the program. /usr/bin is a system package.
// A program under a folder holding CMakeCache.txt is refused as a build tree, and a loose file is
// refused as well.
TEST(InstallTargetTest, DetectsTheInstalledForm) {
  TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "opt/q/bin/quorvan-desktop", "");
  fs::create_directories(root / "opt/q/resources");
  write_file(root / "build/CMakeCache.txt", "");
  write_file(root / "build/src/quorvan-desktop", "");
  write_file(root / "loose/quorvan-desktop", "");

  auto folder = update::detect_install_target(root / "opt/q/bin/quorvan-desktop", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<InstallTarget>(folder));
  EXPECT_EQ(std::get<InstallTarget>(folder).form, InstallForm::folder);
  EXPECT_EQ(std::get<InstallTarget>(folder).location, root / "opt/q");

  auto appimage = update::detect_install_target("/tmp/.mount_x/usr/bin/quorvan-desktop",
                                                (root / "Q.AppImage").string());
  ASSERT_TRUE(std::holds_alternative<InstallTarget>(appimage));
  EXPECT_EQ(std::get<InstallTarget>(appimage).form, InstallForm::appimage);
  EXPECT_EQ(std::get<InstallTarget>(appimage).program, root / "Q.AppImage");

  auto system = update::detect_install_target("/usr/bin/quorvan-desktop", "");
  ASSERT_TRUE(std::holds_alternative<InstallTarget>(system));
  EXPECT_EQ(std::get<InstallTarget>(system).form, InstallForm::system_package);

  auto build = update::detect_install_target(root / "build/src/quorvan-desktop", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(build));
  EXPECT_EQ(std::get<std::string>(build),
            "this copy runs from a build tree and cannot update itself");

  // Only the refusal is checked here, not its wording.
  auto loose = update::detect_install_target(root / "loose/quorvan-desktop", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(loose));
}

}  // namespace
}  // namespace quorvan::testing
