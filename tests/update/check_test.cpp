// The update check against the fake server: what each answer leads to.
#include <functional>

#include "update/url_policy.hpp"
#include "update_fixture.hpp"
#include "util/hash.hpp"

namespace quorvan::testing {
namespace {

using update::UpdateStatus;

// Only the request is under test here. There must be exactly one to /check, its query must name
// the current version, platform and arch in that order, and its user-agent must carry the same
// version.
TEST_F(UpdateTest, CheckSendsVersionPlatformAndArch) {
  set_ota({{"url", server_.check_url()}, {"auto_download", false}});
  auto m = manager();
  EXPECT_FALSE(m->check_for_update().has_value());
  auto checks = server_.requests_to("/check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].path, "/check?current_version=1.0.0&platform=linux&arch=x86_64");
  EXPECT_EQ(checks[0].header("user-agent"), "Quorvan/1.0.0");
}

// One row of the parameterised table: how the announcement is altered, the HTTP status the fake
// server answers with, and the state, the single error prefix and the download that must follow.
struct AnswerCase {
  const char* name;
  // Changes the announcement of version 2.0.0 (or replaces it).
  std::function<void(ordered_json& body, UpdateTest& test)> change;
  int http_status;
  UpdateStatus expected_status;
  std::optional<std::string> expected_error;  // prefix of the one error reported
  // Serves both as the expectation that the check returns an announcement and as the expectation
  // that the package is requested, since the two go together in every row.
  bool downloads;
};

// gtest uses this to print a failing parameter by its name instead of as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckAnswerTest : public UpdateTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CheckAnswerTest, LeadsToTheExpectedState) {
  const AnswerCase& c = GetParam();
  // A 30000-byte package is served and announced as 2.0.0. Each row then alters the announcement
  // before the fake server is told what to answer.
  const std::string content = package_bytes(30000);
  server_.set_package("q.tar.gz", content);
  ordered_json body = answer("2.0.0", content, "q.tar.gz");
  // The change runs after answer(), so it starts from a complete, valid announcement. The fixture
  // is passed in for rows that need its signer.
  c.change(body, *this);
  server_.set_check(c.http_status, body);

  auto m = manager();
  Recorder recorder;
  // Attached before the check so that the first status change is captured; the final expectation
  // requires it to be CHECKING.
  recorder.attach(*m);
  auto result = m->check_for_update();

  EXPECT_EQ(m->status(), c.expected_status);
  // A newer, well-formed announcement is returned even when its package
  // then fails verification.
  EXPECT_EQ(result.has_value(), c.downloads);
  auto errors = recorder.errors();
  if (c.expected_error) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(*c.expected_error, 0), 0u) << errors[0];
    // The reported message stays readable for whoever drove the check.
    EXPECT_EQ(m->last_error(), errors[0]);
  } else {
    // The streamed errors[0] is evaluated only when the expectation fails, that is, only when
    // errors is not empty.
    EXPECT_TRUE(errors.empty()) << errors[0];
    EXPECT_EQ(m->last_error(), "");
  }
  EXPECT_EQ(!server_.requests_to("/packages/").empty(), c.downloads);
  // A ready cache exists only in the DOWNLOADED rows; a package that failed verification leaves
  // none behind.
  EXPECT_EQ(m->has_cached_update(), c.expected_status == UpdateStatus::DOWNLOADED);
  EXPECT_EQ(recorder.statuses().front(), UpdateStatus::CHECKING);
}

// Leaves the announcement as answer() built it, for rows that vary only the expected outcome or
// the HTTP status.
auto unchanged = [](ordered_json&, UpdateTest&) {};

// Three groups of rows. Answers with nothing newer end IDLE with no error; 1.0 counts as equal to
// 1.0.0, and 1.0.0rc1 counts as older. Malformed or refused announcements end in ERROR with no
// reported error and no download. Packages that fail verification are still returned, but end in
// ERROR with "Verification failed" after one download.
INSTANTIATE_TEST_SUITE_P(
    Answers, CheckAnswerTest,
    ::testing::Values(
        AnswerCase{"newer", unchanged, 200, UpdateStatus::DOWNLOADED, std::nullopt, true},
        AnswerCase{"none",
                   [](ordered_json& b, UpdateTest&) {
                     // Replaces the whole body, so only the flag remains and every other field is
                     // gone.
                     b = {{"update_available", false}};
                   },
                   200, UpdateStatus::IDLE, std::nullopt, false},
        AnswerCase{"flag absent", [](ordered_json& b, UpdateTest&) { b.erase("update_available"); },
                   200, UpdateStatus::IDLE, std::nullopt, false},
        AnswerCase{"same version",
                   [](ordered_json& b, UpdateTest&) { b["latest_version"] = "1.0"; }, 200,
                   UpdateStatus::IDLE, std::nullopt, false},
        AnswerCase{"older version",
                   [](ordered_json& b, UpdateTest&) { b["latest_version"] = "0.9.5"; }, 200,
                   UpdateStatus::IDLE, std::nullopt, false},
        AnswerCase{"pre-release of the current version",
                   [](ordered_json& b, UpdateTest&) { b["latest_version"] = "1.0.0rc1"; }, 200,
                   UpdateStatus::IDLE, std::nullopt, false},
        AnswerCase{"invalid version",
                   [](ordered_json& b, UpdateTest&) { b["latest_version"] = "two.zero"; }, 200,
                   UpdateStatus::ERROR, std::nullopt, false},
        AnswerCase{"version not a text",
                   [](ordered_json& b, UpdateTest&) { b["latest_version"] = 2; }, 200,
                   UpdateStatus::ERROR, std::nullopt, false},
        AnswerCase{"no download address",
                   [](ordered_json& b, UpdateTest&) { b["download_url"] = ""; }, 200,
                   UpdateStatus::ERROR, std::nullopt, false},
        AnswerCase{"no signature", [](ordered_json& b, UpdateTest&) { b.erase("signature"); }, 200,
                   UpdateStatus::ERROR, std::nullopt, false},
        AnswerCase{"signature not Base64",
                   [](ordered_json& b, UpdateTest&) { b["signature"] = "not a signature"; }, 200,
                   UpdateStatus::ERROR, std::nullopt, false},
        AnswerCase{"no checksum", [](ordered_json& b, UpdateTest&) { b.erase("checksum"); }, 200,
                   UpdateStatus::ERROR, std::nullopt, false},
        AnswerCase{"download over plain HTTP elsewhere",
                   [](ordered_json& b, UpdateTest&) {
                     // A plain HTTP download address on another host is refused, while the rows
                     // that download use the fake server's own address.
                     b["download_url"] = "http://updates.example.com/q.tar.gz";
                   },
                   200, UpdateStatus::ERROR, std::nullopt, false},
        AnswerCase{"signed with another key",
                   [](ordered_json& b, UpdateTest&) {
                     // A freshly made signer has a key other than the one the manager checks
                     // against, so the signature is well formed but does not verify.
                     UpdateSigner stranger;
                     b["signature"] =
                         stranger.sign_package("2.0.0", kPlatform, kArch, package_bytes(30000));
                   },
                   200, UpdateStatus::ERROR, "Verification failed", true},
        AnswerCase{"signed for another version",
                   [](ordered_json& b, UpdateTest& t) {
                     // The fixture's own key signs, but for 2.0.1 while 2.0.0 is announced.
                     // Verification therefore fails, so the signature covers the version as well
                     // as the bytes.
                     b["signature"] =
                         t.signer_.sign_package("2.0.1", kPlatform, kArch, package_bytes(30000));
                   },
                   200, UpdateStatus::ERROR, "Verification failed", true},
        AnswerCase{"wrong checksum",
                   [](ordered_json& b, UpdateTest&) { b["checksum"] = sha256_hex("other"); }, 200,
                   UpdateStatus::ERROR, "Verification failed", true},
        AnswerCase{"server error", unchanged, 500, UpdateStatus::ERROR, "Check failed: HTTP 500",
                   false},
        AnswerCase{"not JSON", [](ordered_json& b, UpdateTest&) { b = "<html>maintenance</html>"; },
                   200, UpdateStatus::ERROR, "Check failed: ", false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) {
      // Turns a row name such as "pre-release of the current version" into
      // pre_release_of_the_current_version, since gtest parameter names allow only letters, digits
      // and underscores.
      std::string name = info.param.name;
      for (auto& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// A null url turns updates off: neither an explicit check nor the start-up check sends anything or
// reports an error.
TEST_F(UpdateTest, NoAddressMeansNoRequest) {
  set_ota({{"url", nullptr}});
  auto m = manager();
  Recorder recorder;
  recorder.attach(*m);
  EXPECT_FALSE(m->check_for_update().has_value());
  m->start_auto_check();
  EXPECT_EQ(m->status(), UpdateStatus::IDLE);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(recorder.errors().empty());
}

// Unlike the malformed announcements in the table, a refused check address is reported, and the
// message names the address.
TEST_F(UpdateTest, CheckAddressMustBeHttpsOffThisMachine) {
  set_ota({{"url", "http://updates.example.com/check"}});
  auto m = manager();
  Recorder recorder;
  recorder.attach(*m);
  EXPECT_FALSE(m->check_for_update().has_value());
  EXPECT_EQ(m->status(), UpdateStatus::ERROR);
  ASSERT_EQ(recorder.errors().size(), 1u);
  EXPECT_EQ(recorder.errors()[0],
            "Check failed: address must use HTTPS: http://updates.example.com/check");
}

// An empty public key stops the check before any request is sent, so even a published update is
// never fetched.
TEST_F(UpdateTest, WithoutASigningKeyNothingIsFetched) {
  publish("2.0.0", package_bytes(1000), "q.tar.gz");
  auto o = options();
  o.public_key = "";
  update::AutoUpdateManager m(o);
  Recorder recorder;
  recorder.attach(m);
  EXPECT_FALSE(m.check_for_update().has_value());
  EXPECT_EQ(m.status(), UpdateStatus::ERROR);
  EXPECT_EQ(recorder.errors(),
            std::vector<std::string>{"Check failed: this build has no key to verify updates with"});
  EXPECT_TRUE(server_.requests().empty());
}

// Starting and then stopping a second server gives an address where nothing listens any more. The
// failure must be classed as a network error, not an HTTP one.
TEST_F(UpdateTest, UnreachableServerIsANetworkError) {
  FakeUpdateServer gone;
  gone.start();
  const std::string url = gone.check_url();
  gone.stop();
  set_ota({{"url", url}});
  auto m = manager();
  Recorder recorder;
  recorder.attach(*m);
  EXPECT_FALSE(m->check_for_update().has_value());
  EXPECT_EQ(m->status(), UpdateStatus::ERROR);
  ASSERT_EQ(recorder.errors().size(), 1u);
  EXPECT_EQ(recorder.errors()[0].rfind("Network error: ", 0), 0u) << recorder.errors()[0];
}

// last_error belongs to the latest operation: it is cleared when an operation starts and set again
// only by that operation's own failure.
TEST_F(UpdateTest, EachOperationStartsWithoutTheLastError) {
  set_ota({{"url", server_.check_url()}, {"auto_download", false}});
  server_.set_check(500, {{"error", "down"}});
  auto m = manager();
  EXPECT_FALSE(m->check_for_update().has_value());
  EXPECT_EQ(m->last_error(), "Check failed: HTTP 500");

  // A check that succeeds forgets it; a failing download and installation
  // leave their own.
  const std::string content = package_bytes(1000);
  publish("2.0.0", content, "q.tar.gz");
  ASSERT_TRUE(m->check_for_update().has_value());
  EXPECT_EQ(m->last_error(), "");
  // Swapping the package after the announcement makes the download fail its verification.
  server_.set_package("q.tar.gz", "not the announced package");
  EXPECT_FALSE(m->download_update());
  EXPECT_EQ(m->last_error(), "Verification failed");
  // The failed download left nothing to install, so installation fails with its own message.
  EXPECT_FALSE(m->install_update());
  EXPECT_EQ(m->last_error(), "No update to install");
}

// With auto_download off, a newer announcement stops at AVAILABLE. Its fields are returned and the
// package is never requested.
TEST_F(UpdateTest, AvailableWithoutAutomaticDownload) {
  set_ota({{"url", server_.check_url()}, {"auto_download", false}});
  const std::string content = package_bytes(1000);
  publish("2.0.0", content, "q.tar.gz");
  auto m = manager();
  auto found = m->check_for_update();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->version, "2.0.0");
  EXPECT_EQ(found->current_version, "1.0.0");
  EXPECT_EQ(found->release_notes, "notes");
  EXPECT_EQ(m->status(), UpdateStatus::AVAILABLE);
  EXPECT_TRUE(server_.requests_to("/packages/").empty());
}

}  // namespace
}  // namespace quorvan::testing
