// An update that really arrives: version A (1.0.0) installed in the folder
// form from its package, version B (1.1.0) packaged, signed with
// scripts/release-sign and served from a local update server. A's
// `quorvan update` downloads, verifies and hands over; the helper swaps B in
// and starts it, and B settles the installation. Forged offers are refused
// and leave A as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "release_fixture.hpp"
#include "support/fake_update_server.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"
#include "util/hash.hpp"

namespace quorvan::testing {
namespace {
namespace fs = std::filesystem;

const std::string kSignScript = std::string(QUORVAN_TEST_SOURCE_DIR) + "/scripts/release-sign";
const std::string kTestKey =
    std::string(QUORVAN_TEST_FIXTURES_DIR) + "/release/test-signing-key.pem";

// The update server's answer for `package`, written by the signing script.
ordered_json signed_answer(const fs::path& package, const std::string& version,
                           const std::string& url, const std::string& key) {
  SubprocessResult r =
      run_program({kSignScript, "sign", "--key", key, "--version", version, "--url", url,
                   "--platform", "linux", "--arch", update::system_arch(), package.string()});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return ordered_json::parse(r.stdout_text);
}

std::string version_of(const fs::path& program) {
  SubprocessResult r = run_program({program.string(), "--version"});
  return r.stdout_text;
}

struct Forgery {
  const char* name;
  // Changes the offer: the answer and the package bytes served.
  std::function<void(ordered_json& answer, std::string& content)> forge;
  const char* message;
  bool downloads;  // whether the package is fetched before the refusal
};

TEST(UpdateRoundTrip, ASignedUpdateArrivesAndForgeriesLeaveTheInstalledCopyAlone) {
  TempHome home;
  TempDir work;
  const fs::path a_package =
      build_package(work.path() / "a", ".tar.gz", fs::path(QUORVAN_RELEASE_A_PATH), "1.0.0");
  const fs::path b_package =
      build_package(work.path() / "b", ".tar.gz", fs::path(QUORVAN_RELEASE_B_PATH), "1.1.0");
  ASSERT_FALSE(a_package.empty());
  ASSERT_FALSE(b_package.empty());

  // Install A the way a user unpacks the folder form.
  const fs::path folder = work.path() / "apps" / "quorvan";
  fs::create_directories(folder);
  SubprocessResult unpacked =
      run_program({"tar", "-xzf", a_package.string(), "-C", folder.string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.stderr_text;
  const fs::path program = folder / "bin" / "quorvan";
  ASSERT_EQ(version_of(program), "quorvan 1.0.0\n");

  FakeUpdateServer server;
  server.start();
  SubprocessResult set =
      run_program({program.string(), "config", "set", "ota.url", server.check_url()});
  ASSERT_EQ(set.exit_code, 0) << set.stdout_text << set.stderr_text;
  // The installed copy keeps its files in the XDG folders without being told.
  EXPECT_TRUE(fs::exists(home.path() / ".config" / "quorvan" / "config.json"));
  EXPECT_FALSE(fs::exists(home.path() / "quorvan" / "config.json"));

  const std::string name = b_package.filename().string();
  const std::string url = server.package_url(name);
  const std::string b_content = read_file(b_package);
  const ordered_json good = signed_answer(b_package, "1.1.0", url, kTestKey);

  SubprocessResult keygen = run_program({kSignScript, "keygen", (work.path() / "other").string()});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.stderr_text;
  const ordered_json other_key = signed_answer(
      b_package, "1.1.0", url, (work.path() / "other" / "release-private.pem").string());

  const Forgery forgeries[] = {
      {"tampered package with a fitting checksum",
       [](ordered_json& answer, std::string& content) {
         content[content.size() / 2] ^= 0x01;
         answer["checksum"] = sha256_hex(content);
       },
       "Verification failed", true},
      {"signed by another key",
       [&](ordered_json& answer, std::string&) { answer["signature"] = other_key["signature"]; },
       "Verification failed", true},
      {"signature of this package offered as another version",
       [](ordered_json& answer, std::string&) { answer["latest_version"] = "1.2.0"; },
       "Verification failed", true},
      {"plain HTTP away from this machine",
       [&](ordered_json& answer, std::string&) {
         answer["download_url"] = "http://updates.quorvan.invalid/packages/" + name;
       },
       "Update check failed", false},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    ordered_json answer = good;
    std::string content = b_content;
    f.forge(answer, content);
    server.set_check(200, answer);
    server.set_package(name, content);
    const std::size_t fetched = server.requests_to("/packages/").size();
    SubprocessResult r = run_program({program.string(), "update"});
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
    EXPECT_TRUE(holds(r.stderr_text, f.message)) << r.stderr_text;
    // Said once, in the command's words, not again as a log line.
    EXPECT_FALSE(holds(r.stderr_text, "| ERROR")) << r.stderr_text;
    EXPECT_EQ(server.requests_to("/packages/").size() > fetched, f.downloads);
    EXPECT_EQ(version_of(program), "quorvan 1.0.0\n");
    EXPECT_FALSE(fs::exists(folder.string() + ".new"));
    EXPECT_FALSE(fs::exists(folder.string() + ".backup"));
  }

  // The genuine offer, over plain HTTP on this machine.
  server.set_check(200, good);
  server.set_package(name, b_content);
  const auto started = std::chrono::steady_clock::now();
  SubprocessResult r = run_program({program.string(), "update"});
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  EXPECT_TRUE(holds(r.stdout_text, "Quorvan 1.1.0 is available (this is 1.0.0)")) << r.stdout_text;
  EXPECT_TRUE(holds(r.stdout_text, "Verified.")) << r.stdout_text;

  // The helper swaps B in once A has exited and starts B, whose
  // `update --finish` removes the kept copy of A.
  const fs::path backup = folder.string() + ".backup";
  bool settled = false;
  for (int i = 0; i < 300 && !settled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    settled = !fs::exists(backup) && !fs::exists(folder.string() + ".new") &&
              version_of(program) == "quorvan 1.1.0\n";
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(settled) << "log:\n"
                       << read_file(home.path() / ".quorvan" / "temp" / "updates" /
                                    "update_1.1.0.log");
  RecordProperty("round_trip_seconds", std::to_string(seconds));
  std::cout << "update round trip: " << seconds << " s\n";
  // The helper finishes once it has watched B for its settle time.
  const fs::path helper_log = home.path() / ".quorvan" / "temp" / "updates" / "update_1.1.0.log";
  bool finished = false;
  for (int i = 0; i < 200 && !finished; ++i) {
    finished = holds(read_file(helper_log), "update installed");
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(finished) << read_file(helper_log);
  const ordered_json cache =
      ordered_json::parse(read_file(home.path() / ".quorvan" / "updates" / "cache.json"));
  EXPECT_EQ(cache.value("version", ""), "1.1.0");
  EXPECT_EQ(cache.value("installed", false), true) << cache.dump();

  // B now finds nothing newer on the same server.
  SubprocessResult again = run_program({program.string(), "update", "--check"});
  EXPECT_EQ(again.exit_code, 0) << again.stderr_text;
  EXPECT_TRUE(holds(again.stdout_text, "Quorvan 1.1.0 is up to date.")) << again.stdout_text;
  server.stop();
}

}  // namespace
}  // namespace quorvan::testing
