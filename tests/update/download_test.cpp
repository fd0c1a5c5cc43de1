// Downloads into the cache: resuming, rewriting, files already complete,
// verification, the start-up path and managers sharing the cache.
#include <atomic>
#include <thread>

#include "update/update_types.hpp"
#include "update_fixture.hpp"
#include "util/hash.hpp"
#include "util/json_util.hpp"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using update::UpdateStatus;

// Every test here works with version 2.0.0, so its package sits in the cache folder as
// update_2.0.0 plus the archive suffix.
class DownloadTest : public UpdateTest {
 protected:
  fs::path package_path(const std::string& ext = ".tar.gz") const {
    return cache_dir() / ("update_2.0.0" + ext);
  }
};

// The first transfer is cut after 70000 bytes. The partial file stays in the cache, but nothing
// marks it ready. The second call asks only for the bytes after those already saved, for example
// bytes=70000- if every byte of the first transfer arrived.
TEST_F(DownloadTest, CutDownloadResumesWithRange) {
  const std::string content = package_bytes(200000);
  server_.set_package("q.tar.gz", content, {.cut_after = 70000});
  auto m = manager();
  Recorder recorder;
  recorder.attach(*m);
  EXPECT_FALSE(m->download_update(info("2.0.0", content, "q.tar.gz")));
  EXPECT_EQ(m->status(), UpdateStatus::ERROR);
  ASSERT_EQ(recorder.errors().size(), 1u);
  EXPECT_EQ(recorder.errors()[0].rfind("Download failed: ", 0), 0u) << recorder.errors()[0];
  ASSERT_TRUE(fs::exists(package_path()));
  const auto saved = fs::file_size(package_path());
  EXPECT_GT(saved, 0u);
  EXPECT_LE(saved, 70000u);
  EXPECT_FALSE(m->has_cached_update());

  server_.set_package("q.tar.gz", content);
  // Called without info, so it reuses the announcement kept from the failed attempt.
  EXPECT_TRUE(m->download_update());
  auto downloads = server_.requests_to("/packages/");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].header("range"), "");
  EXPECT_EQ(downloads[1].header("range"), "bytes=" + std::to_string(saved) + "-");
  EXPECT_EQ(downloads[1].header("user-agent"), "Quorvan/1.0.0");
  EXPECT_EQ(read_file(package_path()), content);
  EXPECT_EQ(m->status(), UpdateStatus::DOWNLOADED);
  EXPECT_EQ(m->progress().total_size, 200000);
  EXPECT_EQ(m->progress().downloaded, 200000);
  EXPECT_DOUBLE_EQ(m->progress().percentage(), 1.0);
  EXPECT_EQ(recorder.completed(), std::vector<std::string>{"2.0.0"});

  // The cache record must hold exactly seven keys, so the size check catches any field that is
  // added or dropped.
  ordered_json record = read_json_file(cache_dir() / "cache.json");
  ASSERT_EQ(record.size(), 7u);
  EXPECT_EQ(record["version"], "2.0.0");
  EXPECT_EQ(record["download_path"], package_path().string());
  EXPECT_EQ(record["checksum"], sha256_hex(content));
  EXPECT_EQ(record["downloaded_size"], 200000);
  EXPECT_EQ(record["total_size"], 200000);
  EXPECT_TRUE(record["timestamp"].is_string());
  EXPECT_EQ(record["installed"], false);
  EXPECT_TRUE(m->has_cached_update());
}

// A server that ignores Range sends the whole package. The 20000 stale bytes must be replaced, not
// kept with the full body appended after them.
TEST_F(DownloadTest, FullAnswerToARangeRewritesTheFile) {
  const std::string content = package_bytes(50000);
  write_file(package_path(), std::string(20000, 'x'));
  server_.set_package("q.tar.gz", content, {.ignore_range = true});
  auto m = manager();
  EXPECT_TRUE(m->download_update(info("2.0.0", content, "q.tar.gz")));
  auto downloads = server_.requests_to("/packages/");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("range"), "bytes=20000-");
  EXPECT_EQ(read_file(package_path()), content);
}

TEST_F(DownloadTest, NoResumeStartsFromTheBeginning) {
  const std::string content = package_bytes(50000);
  write_file(package_path(), std::string(20000, 'x'));
  server_.set_package("q.tar.gz", content);
  auto m = manager();
  // With resume set to false, no Range header is sent and the partial file is overwritten from the
  // start.
  EXPECT_TRUE(m->download_update(info("2.0.0", content, "q.tar.gz"), /*resume=*/false));
  EXPECT_EQ(server_.requests_to("/packages/").at(0).header("range"), "");
  EXPECT_EQ(read_file(package_path()), content);
}

// A file whose bytes already match the announcement is taken as the download itself: no request is
// sent, and the record is written straight away.
TEST_F(DownloadTest, CompleteFileIsRecordedWithoutARequest) {
  const std::string content = package_bytes(40000);
  write_file(package_path(), content);
  auto m = manager();
  Recorder recorder;
  recorder.attach(*m);
  EXPECT_TRUE(m->download_update(info("2.0.0", content, "q.tar.gz")));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(m->status(), UpdateStatus::DOWNLOADED);
  EXPECT_TRUE(m->has_cached_update());
  EXPECT_EQ(recorder.completed(), std::vector<std::string>{"2.0.0"});
}

// A file of the full 40000 bytes but with other content fails verification. It is deleted without
// any request, and no record is written.
TEST_F(DownloadTest, CompleteFileWithWrongChecksumIsDeleted) {
  const std::string content = package_bytes(40000);
  write_file(package_path(), package_bytes(40000, 7));
  auto m = manager();
  Recorder recorder;
  recorder.attach(*m);
  EXPECT_FALSE(m->download_update(info("2.0.0", content, "q.tar.gz")));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(m->status(), UpdateStatus::ERROR);
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"Verification failed"});
  EXPECT_FALSE(fs::exists(package_path()));
  EXPECT_FALSE(fs::exists(cache_dir() / "cache.json"));
}

// With no announcement, whether passed in or kept from earlier, the call reports an error yet
// leaves the status IDLE.
TEST_F(DownloadTest, NothingToDownloadWithoutUpdateInfo) {
  auto m = manager();
  Recorder recorder;
  recorder.attach(*m);
  EXPECT_FALSE(m->download_update());
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"No update info"});
  EXPECT_EQ(m->status(), UpdateStatus::IDLE);
}

// Each redirect target is checked against the same address policy as the first address. The
// plain-HTTP hop is refused before any package request, while a hop back to the fake server is
// followed.
TEST_F(DownloadTest, RedirectsMustStayOnAllowedAddresses) {
  const std::string content = package_bytes(30000);
  server_.set_package("q.tar.gz", content);
  server_.set_redirect("local", server_.package_url("q.tar.gz"));
  server_.set_redirect("away", "http://updates.example.com/q.tar.gz");
  auto m = manager();
  Recorder recorder;
  recorder.attach(*m);

  auto away = info("2.0.0", content, "q.tar.gz");
  away.download_url = server_.origin() + "/redirect/away";
  EXPECT_FALSE(m->download_update(away));
  ASSERT_EQ(recorder.errors().size(), 1u);
  EXPECT_EQ(recorder.errors()[0],
            "Download failed: Redirect refused: address must use HTTPS: "
            "http://updates.example.com/q.tar.gz");
  EXPECT_TRUE(server_.requests_to("/packages/").empty());

  auto local = info("2.0.0", content, "q.tar.gz");
  local.download_url = server_.origin() + "/redirect/local";
  EXPECT_TRUE(m->download_update(local));
  EXPECT_EQ(read_file(package_path(".tar.gz")), content);
}

// A record naming a file outside the cache is not ready, and neither is one naming a link in the
// cache that points outside. clear_cache must leave the outside file in place.
TEST_F(DownloadTest, RecordOutsideTheCacheIsNotReady) {
  const std::string content = package_bytes(1000);
  const fs::path outside = home_.path() / "elsewhere.tar.gz";
  write_file(outside, content);
  update::UpdateCache record;
  record.version = "2.0.0";
  record.download_path = outside;
  record.checksum = sha256_hex(content);
  write_file(cache_dir() / "cache.json", record.to_json().dump());
  // A link inside the cache to a file outside does not count either.
  fs::create_symlink(outside, cache_dir() / "update_2.0.0.tar.gz");
  auto m = manager();
  EXPECT_FALSE(m->has_cached_update());
  record.download_path = cache_dir() / "update_2.0.0.tar.gz";
  write_file(cache_dir() / "cache.json", record.to_json().dump());
  EXPECT_FALSE(m->has_cached_update());
  m->clear_cache();
  EXPECT_TRUE(fs::exists(outside));
}

// The same cached 2.0.0 package is ready for a program at 1.5, but not for one at 2.0, which
// compares equal to it.
TEST_F(DownloadTest, ReadyCacheNeedsAVersionNewerThanThisProgram) {
  const std::string content = package_bytes(1000);
  publish("2.0.0", content, "q.tar.gz");
  ASSERT_TRUE(manager()->check_for_update().has_value());
  EXPECT_TRUE(manager("1.5")->has_cached_update());
  EXPECT_FALSE(manager("2.0")->has_cached_update());
}

// A package made ready by an earlier manager is offered at start-up from the cache record alone.
// The rebuilt update info has an empty download address because the record stores none.
TEST_F(DownloadTest, StartupOffersAReadyPackageWithoutAskingTheServer) {
  const std::string content = package_bytes(5000);
  publish("2.0.0", content, "q.tar.gz");
  ASSERT_TRUE(manager()->check_for_update().has_value());
  server_.clear_requests();

  auto m = manager();
  Recorder recorder;
  recorder.attach(*m);
  m->start_auto_check();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(m->status(), UpdateStatus::DOWNLOADED);
  ASSERT_TRUE(m->current_update().has_value());
  EXPECT_EQ(m->current_update()->version, "2.0.0");
  EXPECT_EQ(m->current_update()->download_url, "");
  EXPECT_EQ(recorder.completed(), std::vector<std::string>{"2.0.0"});
}

// With auto_check off, start-up stays silent. The same manager checks once the switch is turned
// back on, so the setting is read again on each call.
TEST_F(DownloadTest, StartupCheckHonoursTheSwitches) {
  set_ota({{"url", server_.check_url()}, {"auto_check", false}});
  auto m = manager();
  m->start_auto_check();
  EXPECT_EQ(m->status(), update::UpdateStatus::IDLE);
  EXPECT_TRUE(server_.requests().empty());

  set_ota({{"url", server_.check_url()}});
  m->start_auto_check();
  EXPECT_EQ(server_.requests_to("/check").size(), 1u);
}

// The delay keeps the first transfer running while the second manager checks. The test passes only
// if the package is still requested just once and ends up complete.
TEST_F(DownloadTest, TwoManagersTransferThePackageOnce) {
  const std::string content = package_bytes(300000);
  publish("2.0.0", content, "q.tar.gz", {.delay_ms = 300});
  auto first = manager();
  auto second = manager();
  std::atomic<bool> a{false}, b{false};
  std::thread t1([&] { a = first->check_for_update().has_value(); });
  std::thread t2([&] { b = second->check_for_update().has_value(); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(first->status(), UpdateStatus::DOWNLOADED);
  EXPECT_EQ(second->status(), UpdateStatus::DOWNLOADED);
  EXPECT_EQ(server_.requests_to("/packages/").size(), 1u);
  EXPECT_EQ(read_file(package_path()), content);
}

// The test waits up to one second for the package request, then 600 ms more. Through all of this
// the transfer must stay PAUSED, with no bytes counted and the call not returned.
TEST_F(DownloadTest, PauseHoldsTheTransferUntilResumed) {
  const std::string content = package_bytes(100000);
  server_.set_package("q.tar.gz", content);
  auto m = manager();
  std::atomic<bool> paused_once{false};
  m->set_callbacks([&](UpdateStatus s) {
    // exchange limits the pause to the first DOWNLOADING status, so the status sent after resuming
    // does not pause the transfer again.
    if (s == UpdateStatus::DOWNLOADING && !paused_once.exchange(true)) m->pause_download();
  });
  std::atomic<bool> done{false}, ok{false};
  std::thread worker([&] {
    ok = m->download_update(info("2.0.0", content, "q.tar.gz"));
    done = true;
  });
  // While paused nothing is written and the download does not end.
  for (int i = 0; i < 50 && server_.requests_to("/packages/").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(done);
  EXPECT_EQ(m->status(), UpdateStatus::PAUSED);
  EXPECT_EQ(m->progress().downloaded, 0);
  m->resume_download();
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(m->status(), UpdateStatus::DOWNLOADED);
  EXPECT_EQ(read_file(package_path()), content);
}

// Cancelling from inside the status callback ends this same call with CANCELLED and leaves no
// ready cache.
TEST_F(DownloadTest, CancelStopsTheDownload) {
  const std::string content = package_bytes(100000);
  server_.set_package("q.tar.gz", content);
  auto m = manager();
  m->set_callbacks([&](UpdateStatus s) {
    if (s == UpdateStatus::DOWNLOADING) m->cancel_download();
  });
  EXPECT_FALSE(m->download_update(info("2.0.0", content, "q.tar.gz")));
  EXPECT_EQ(m->status(), UpdateStatus::CANCELLED);
  EXPECT_FALSE(m->has_cached_update());
}

// clear_cache removes both the package file and its record.
TEST_F(DownloadTest, ClearCacheForgetsThePackage) {
  const std::string content = package_bytes(1000);
  publish("2.0.0", content, "q.tar.gz");
  auto m = manager();
  ASSERT_TRUE(m->check_for_update().has_value());
  m->clear_cache();
  EXPECT_FALSE(m->has_cached_update());
  EXPECT_FALSE(fs::exists(package_path()));
  EXPECT_FALSE(fs::exists(cache_dir() / "cache.json"));
}

// Neither a record that is not valid JSON nor one that has only a version counts as a ready
// update.
TEST_F(DownloadTest, UnreadableRecordIsNoRecord) {
  write_file(cache_dir() / "cache.json", "{ not json");
  auto m = manager();
  EXPECT_FALSE(m->has_cached_update());
  write_file(cache_dir() / "cache.json", R"({"version": "2.0.0"})");
  EXPECT_FALSE(m->has_cached_update());
}

}  // namespace
}  // namespace quorvan::testing
