// The settings panel's updater over a real AutoUpdateManager and the fake
// update server (signed packages, temporary HOME and cache): the check, the
// download, the reports the panel receives, the panel's check button over
// it (alone and beside the update notifier sharing its manager), and the
// window handing it the update notifier's manager.
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <functional>
#include <mutex>
#include <thread>

#include "gui/controllers/update_notifier.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/manager_update_service.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/settings/update_flow.hpp"
#include "gui/widgets/ui_support.hpp"
#include "gui_fixture.hpp"
#include "support/fake_update_server.hpp"
#include "update/auto_update_manager.hpp"
#include "util/hash.hpp"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using gui::DownloadOutcome;
using gui::UpdateOffer;
using gui::UpdateState;
using update::UpdateStatus;

// Fills the buffer from a fixed formula, so checksums and signatures are the same on every run.
// Each byte is (i*131+7) mod 251, so byte 0 is 7 and byte 1 is 138.
std::string bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

// The message `fn` throws; empty when it returns.
std::string thrown_by(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// True only when an offer exists and both its version and the version it replaces match.
bool same_offer(const std::optional<UpdateOffer>& offer, const std::string& version,
                const std::string& current) {
  return offer && offer->version == version && offer->current_version == current;
}

// What the service reports, from any thread.
class Reports {
 public:
  // Each callback appends under the mutex. Because they capture this, Reports must outlive any
  // service that holds them.
  gui::UpdateReports make() {
    gui::UpdateReports reports;
    reports.on_status = [this](UpdateState state) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
    };
    reports.on_download_complete = [this](const UpdateOffer& offer) {
      std::lock_guard lock(mutex_);
      ready_.push_back(offer.version);
    };
    reports.on_error = [this](const std::string& message) {
      std::lock_guard lock(mutex_);
      errors_.push_back(message);
    };
    return reports;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    states_.clear();
    ready_.clear();
    errors_.clear();
  }
  // Getters return copies taken under the lock, so a test can inspect them while a worker thread
  // keeps reporting.
  std::vector<UpdateState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<std::string> ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<UpdateState> states_;
  std::vector<std::string> ready_;
  std::vector<std::string> errors_;
};

class ManagerUpdateServiceTest : public ::testing::Test {
 protected:
  // The fake server starts before the configuration is written, so its check URL can go into the
  // ota section.
  void SetUp() override {
    server_.start();
    config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
    set_ota(server_.check_url(), false);
  }
  void TearDown() override { server_.stop(); }

  // Rebuilds the configuration from the user template on every call, so no earlier ota setting
  // carries over between cases. A missing URL is stored as JSON null, and the reload lets the next
  // manager see the change.
  void set_ota(const std::optional<std::string>& url, bool auto_download) {
    ordered_json data = config_->load_user_template();
    data["ota"]["url"] = url ? ordered_json(*url) : ordered_json(nullptr);
    data["ota"]["auto_download"] = auto_download;
    ASSERT_FALSE(config_->save_raw_config(data).has_value());
    config_->load();
  }

  update::AutoUpdateOptions options() { return update_test_options(config_.get(), signer_); }

  ordered_json answer(const std::string& version, const std::string& content,
                      const std::string& name, bool good_checksum = true) {
    // The checksum is the SHA-256 of the content unless good_checksum is false, when a different
    // string is hashed. The signature always covers the real content for linux x86_64, so only the
    // checksum can fail.
    return {{"update_available", true},
            {"latest_version", version},
            {"download_url", server_.package_url(name)},
            {"size", content.size()},
            {"checksum", good_checksum ? sha256_hex(content) : sha256_hex("other")},
            {"signature", signer_.sign_package(version, "linux", "x86_64", content)}};
  }

  void publish(const std::string& version, const std::string& content,
               FakeUpdateServer::PackageOptions serving = {}, bool good_checksum = true) {
    // Serves the content as q.tar.gz and points the check answer at it; serving options can slow
    // the transfer.
    server_.set_package("q.tar.gz", content, serving);
    server_.set_check(200, answer(version, content, "q.tar.gz", good_checksum));
  }

  // A service over a fresh manager, reporting to `reports_`.
  std::shared_ptr<gui::UpdateService> service() {
    // A new manager on each call, kept in manager_ so tests can read its status or cancel it from
    // outside the service.
    manager_ = std::make_shared<update::AutoUpdateManager>(options());
    auto made = gui::make_manager_update_service(manager_);
    made->set_reports(reports_.make());
    return made;
  }

  TempHome home_;
  FakeUpdateServer server_;
  UpdateSigner signer_;
  std::unique_ptr<config::ConfigManager> config_;
  std::shared_ptr<update::AutoUpdateManager> manager_;
  Reports reports_;
};

TEST_F(ManagerUpdateServiceTest, CheckAnnouncesANewerVersion) {
  publish("2.0.0", bytes(4000));
  auto updates = service();
  EXPECT_EQ(updates->current_version(), "1.0.0");
  // Nothing is offered before the first check.
  EXPECT_EQ(updates->current_update(), std::nullopt);

  EXPECT_TRUE(same_offer(updates->check_for_update(), "2.0.0", "1.0.0"));
  EXPECT_TRUE(same_offer(updates->current_update(), "2.0.0", "1.0.0"));
  EXPECT_FALSE(updates->has_cached_update());
  EXPECT_EQ(updates->cached_version(), std::nullopt);
  // A check reports checking, then available. With auto_download off, no package is fetched.
  EXPECT_EQ(reports_.states(), (std::vector{UpdateState::checking, UpdateState::available}));
  EXPECT_TRUE(reports_.ready().empty());
  EXPECT_TRUE(server_.requests_to("/packages/").empty());
}

TEST_F(ManagerUpdateServiceTest, CheckWithoutANewerVersion) {
  struct Case {
    const char* name;
    std::optional<ordered_json> body;  // nullopt: no update address configured
  };
  const Case cases[] = {
      {"none announced", ordered_json{{"update_available", false}}},
      {"same version", answer("1.0.0", "x", "q.tar.gz")},
      {"older version", answer("0.9.0", "x", "q.tar.gz")},
      {"no address", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    // The no-address case writes a null URL, so no request is made. Every case ends idle with no
    // offer.
    set_ota(c.body ? std::optional(server_.check_url()) : std::nullopt, false);
    if (c.body) server_.set_check(200, *c.body);
    auto updates = service();
    EXPECT_EQ(updates->check_for_update(), std::nullopt);
    EXPECT_EQ(updates->current_update(), std::nullopt);
    EXPECT_EQ(reports_.states(), (std::vector{UpdateState::checking, UpdateState::idle}));
  }
}

TEST_F(ManagerUpdateServiceTest, FailingCheckThrows) {
  ordered_json invalid = answer("2.0.0", "x", "q.tar.gz");
  // A version string the manager refuses.
  invalid["latest_version"] = "two";
  struct Case {
    const char* name;
    int status;
    ordered_json body;
    bool unreachable;
    std::string message;  // how the thrown message starts: the manager's own
  };
  const Case cases[] = {
      {"server error", 500, ordered_json{{"error", "down"}}, false, "Check failed: HTTP 500"},
      {"not JSON", 200, ordered_json("<html>"), false, "Check failed: "},
      // The manager states no reason for an answer it refuses.
      {"invalid version", 200, invalid, false, "the update check failed; the log has the reason"},
      {"nobody listening", 200, invalid, true, "Network error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    server_.set_check(c.status, c.body);
    // Port 1 on localhost stands in for a server nobody listens on; the body set for that case is
    // never fetched.
    set_ota(c.unreachable ? std::string("http://127.0.0.1:1/check") : server_.check_url(), false);
    auto updates = service();
    const std::string message = thrown_by([&] { updates->check_for_update(); });
    // rfind at position 0 tests that the message starts with the expected text.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    // The manager itself ends in ERROR, and the service mirrors that as the error state.
    EXPECT_EQ(manager_->status(), UpdateStatus::ERROR);
    EXPECT_EQ(reports_.states(), (std::vector{UpdateState::checking, UpdateState::error}));
    EXPECT_EQ(updates->current_update(), std::nullopt);
    // The failure is told by the exception, not by a second report.
    EXPECT_TRUE(reports_.errors().empty());
  }
}

TEST_F(ManagerUpdateServiceTest, DownloadMakesThePackageReady) {
  publish("2.0.0", bytes(40000));
  auto updates = service();
  ASSERT_TRUE(updates->check_for_update().has_value());
  // A download reports downloading, then downloaded, and announces the version once through
  // on_download_complete.
  EXPECT_EQ(updates->download_update(), DownloadOutcome::ready);
  EXPECT_EQ(reports_.states(), (std::vector{UpdateState::checking, UpdateState::available,
                                            UpdateState::downloading, UpdateState::downloaded}));
  EXPECT_EQ(reports_.ready(), std::vector<std::string>{"2.0.0"});
  EXPECT_TRUE(updates->has_cached_update());
  EXPECT_EQ(updates->cached_version(), "2.0.0");

  // A later start knows the package from the cache alone.
  auto later =
      gui::make_manager_update_service(std::make_shared<update::AutoUpdateManager>(options()));
  EXPECT_TRUE(later->has_cached_update());
  EXPECT_EQ(later->cached_version(), "2.0.0");
  EXPECT_TRUE(same_offer(later->current_update(), "2.0.0", "1.0.0"));
}

TEST_F(ManagerUpdateServiceTest, CheckThatDownloadsReportsTheReadyPackage) {
  // With auto_download on, one check goes straight from checking to downloaded, and available is
  // never reported.
  set_ota(server_.check_url(), true);
  publish("2.0.0", bytes(40000));
  auto updates = service();
  EXPECT_TRUE(same_offer(updates->check_for_update(), "2.0.0", "1.0.0"));
  EXPECT_EQ(reports_.states(), (std::vector{UpdateState::checking, UpdateState::downloaded}));
  EXPECT_EQ(reports_.ready(), std::vector<std::string>{"2.0.0"});
  EXPECT_EQ(updates->cached_version(), "2.0.0");
}

TEST_F(ManagerUpdateServiceTest, DownloadThatFailsOrIsCancelled) {
  // Nothing announced: nothing to fetch.
  auto updates = service();
  // With no prior offer, a download returns failed and reports error without throwing.
  EXPECT_EQ(updates->download_update(), DownloadOutcome::failed);
  EXPECT_EQ(reports_.states(), std::vector{UpdateState::error});

  // A package that does not match its checksum is not kept; the manager's
  // reason is thrown.
  reports_.clear();
  publish("2.0.0", bytes(8000), {}, false);
  updates = service();
  ASSERT_TRUE(updates->check_for_update().has_value());
  // A checksum mismatch throws the manager's message and leaves no cached package.
  EXPECT_EQ(thrown_by([&] { updates->download_update(); }), "Verification failed");
  EXPECT_EQ(reports_.states().back(), UpdateState::error);
  EXPECT_TRUE(reports_.ready().empty());
  EXPECT_FALSE(updates->has_cached_update());

  // Cancelled from elsewhere (the notifier's progress dialog) while it runs.
  reports_.clear();
  // 200 pieces of 4096 bytes, with 20 ms between pieces, keep the transfer running long enough to
  // cancel it.
  publish("2.0.0", bytes(200 * 4096), {.piece_delay_ms = 20});
  updates = service();
  ASSERT_TRUE(updates->check_for_update().has_value());
  std::optional<DownloadOutcome> outcome;
  // download_update blocks, so it runs on its own thread while this one cancels.
  std::thread worker([&] { outcome = updates->download_update(); });
  QElapsedTimer timer;
  timer.start();
  // Polls for up to 10 s until the manager is downloading, so the cancel lands during the transfer
  // and not before it.
  while (manager_->status() != UpdateStatus::DOWNLOADING && timer.elapsed() < 10000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  manager_->cancel_download();
  worker.join();
  // A cancel from outside makes the call return cancelled and report it; nothing is cached.
  EXPECT_EQ(outcome, DownloadOutcome::cancelled);
  EXPECT_EQ(reports_.states().back(), UpdateState::cancelled);
  EXPECT_FALSE(updates->has_cached_update());
}

TEST_F(ManagerUpdateServiceTest, InstallWithoutAPackageIsRefused) {
  auto updates = service();
  bool completed = false;
  // Install with nothing downloaded throws and never calls the completion callback; the states go
  // installing, then error.
  EXPECT_EQ(thrown_by([&] { updates->install_update([&] { completed = true; }); }),
            "No update to install");
  EXPECT_FALSE(completed);
  EXPECT_EQ(reports_.states(), (std::vector{UpdateState::installing, UpdateState::error}));
}

TEST(ManagerUpdateStates, MapOneToOne) {
  const std::pair<UpdateStatus, UpdateState> table[] = {
      {UpdateStatus::IDLE, UpdateState::idle},
      {UpdateStatus::CHECKING, UpdateState::checking},
      {UpdateStatus::AVAILABLE, UpdateState::available},
      {UpdateStatus::DOWNLOADING, UpdateState::downloading},
      {UpdateStatus::PAUSED, UpdateState::paused},
      {UpdateStatus::DOWNLOADED, UpdateState::downloaded},
      {UpdateStatus::INSTALLING, UpdateState::installing},
      {UpdateStatus::COMPLETED, UpdateState::completed},
      {UpdateStatus::ERROR, UpdateState::error},
      {UpdateStatus::CANCELLED, UpdateState::cancelled},
  };
  // Each manager status maps to the state of the same name; the status name labels any mismatch.
  for (const auto& [status, state] : table) {
    EXPECT_EQ(gui::to_update_state(status), state) << update::status_name(status);
  }
}

// The panel's check button over the real updater: the offer, the download
// and the install confirmation.
class PanelOverManagerTest : public ManagerUpdateServiceTest {
 protected:
  // The panel gets a host whose error and snackbar callbacks append to lists. The update service
  // factory either shares the notifier's manager or builds a new one, and stores it in manager_
  // for the tests.
  void SetUp() override {
    ManagerUpdateServiceTest::SetUp();
    gui_app();
    page_ = std::make_unique<QMainWindow>();
    page_->resize(1200, 800);
    page_->show();
    gui::SettingsPanelHost host;
    host.page = page_.get();
    host.config = config_.get();
    host.show_error = [this](const std::string& message) { errors_.push_back(message); };
    host.show_snackbar = [this](const std::string& message) { notes_.push_back(message); };
    // beside_notifier_ is set by the derived fixture's constructor, which runs before SetUp reads
    // it here.
    if (beside_notifier_) {
      page_->setCentralWidget(new QWidget());
      notifier_ = std::make_unique<gui::UpdateNotifier>(
          page_.get(), [this](const std::string& message) { errors_.push_back(message); },
          [this](const std::string& message) { notes_.push_back(message); }, options());
    }
    host.make_update_service = [this] {
      manager_ = notifier_ ? notifier_->shared_manager()
                           : std::make_shared<update::AutoUpdateManager>(options());
      return gui::make_manager_update_service(manager_);
    };
    // The panel is parented to the page, so the page deletes it; the QPointer then reads null.
    panel_ = new gui::SettingsPanel(host, page_.get());
    panel_->show("general");
  }
  void TearDown() override {
    // The notifier is released before the page it was built on, and the server stops last.
    notifier_.reset();
    page_.reset();
    ManagerUpdateServiceTest::TearDown();
  }

  bool wait_for(const std::function<bool()>& done) { return wait_until(done); }
  template <class T>
  T* find(const char* name) const {
    return page_->findChild<T*>(name);
  }
  std::string status_text() const { return gui::ss(find<QLabel>("update_status")->text()); }

  // Checks and accepts the offer of 2.0.0.
  void check_and_accept() {
    // Clicks check, waits for the offer dialog, looks for a label naming 2.0.0 and accepts the
    // offer.
    find<QPushButton>("check_update")->click();
    ASSERT_TRUE(wait_for([&] { return find<QDialog>("update_dialog") != nullptr; }));
    QDialog* offer = find<QDialog>("update_dialog");
    bool names_version = false;
    for (auto* label : offer->findChildren<QLabel*>()) {
      names_version = names_version || label->text() == "New version: 2.0.0";
    }
    EXPECT_TRUE(names_version);
    offer->findChild<QPushButton*>("update_now")->click();
  }

  // The panel drives the manager of an update notifier in the same window,
  // which shows its errors and notes in the same lists.
  bool beside_notifier_ = false;
  std::unique_ptr<QMainWindow> page_;
  std::unique_ptr<gui::UpdateNotifier> notifier_;
  QPointer<gui::SettingsPanel> panel_;
  std::vector<std::string> errors_;
  std::vector<std::string> notes_;
};

TEST_F(PanelOverManagerTest, CheckOffersAndDownloads) {
  publish("2.0.0", bytes(40000));
  EXPECT_EQ(status_text(), "v1.0.0");
  check_and_accept();
  // After the download the panel asks to install, the status names 2.0.0, and exactly one package
  // request was made.
  ASSERT_TRUE(wait_for([&] { return find<QDialog>("install_confirmation") != nullptr; }));
  EXPECT_EQ(status_text(),
            gui::t("settings_panel.update_available", std::nullopt, {{"version", "2.0.0"}}));
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(server_.requests_to("/packages/").size(), 1u);
}

TEST_F(PanelOverManagerTest, DownloadCancelledElsewhereStopsTheRing) {
  publish("2.0.0", bytes(200 * 4096), {.piece_delay_ms = 20});
  check_and_accept();
  // While the download runs, the status reads Downloading... and the flow is busy. A cancel issued
  // on the manager ends the busy state, restores the version text and leaves an Update cancelled
  // note with no install prompt.
  ASSERT_TRUE(wait_for([&] { return status_text() == "Downloading..."; }));
  EXPECT_TRUE(panel_->update_flow().busy());
  manager_->cancel_download();
  ASSERT_TRUE(wait_for([&] { return !panel_->update_flow().busy(); }));
  EXPECT_EQ(status_text(), "v1.0.0");
  ASSERT_TRUE(wait_for([&] { return !notes_.empty(); }));
  EXPECT_EQ(notes_.back(), "Update cancelled");
  EXPECT_EQ(find<QDialog>("install_confirmation"), nullptr);
}

// The panel and the start-up notifier on one manager: each failure is shown
// once, with the manager's reason, by whoever started the work.
class PanelBesideNotifierTest : public PanelOverManagerTest {
 protected:
  // Set in the constructor so that the base SetUp sees it.
  PanelBesideNotifierTest() { beside_notifier_ = true; }
};

TEST_F(PanelBesideNotifierTest, FailedCheckFromThePanelIsShownOnce) {
  server_.set_check(500, {{"error", "down"}});
  find<QPushButton>("check_update")->click();
  // Waits for both the error and the flow going idle, then flushes events so a duplicate report
  // would arrive before the list is compared.
  ASSERT_TRUE(wait_for([&] { return !errors_.empty() && !panel_->update_flow().busy(); }));
  QCoreApplication::processEvents();
  // Exactly one error: the panel's prefix followed by the manager's reason.
  EXPECT_EQ(errors_, std::vector<std::string>{"Failed to check updates: Check failed: HTTP 500"});
  EXPECT_EQ(status_text(), gui::t("settings_panel.check_failed"));
}

TEST_F(PanelBesideNotifierTest, NotifiersOwnStartUpCheckStillShowsItsError) {
  server_.set_check(500, {{"error", "down"}});
  // A check started by the notifier shows the manager's reason without the panel's prefix.
  notifier_->initialize();
  ASSERT_TRUE(wait_for([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_, std::vector<std::string>{"Check failed: HTTP 500"});
}

TEST_F(PanelBesideNotifierTest, PanelDownloadIsReportedByThePanelAlone) {
  // A package that fails verification: one error, with the manager's reason.
  publish("2.0.0", bytes(8000), {}, false);
  check_and_accept();
  ASSERT_TRUE(wait_for([&] { return !errors_.empty(); }));
  QCoreApplication::processEvents();
  // The failed verification is reported once, with the panel's prefix around the manager's reason.
  EXPECT_EQ(errors_, std::vector<std::string>{"Update failed: Verification failed"});

  // A good one: the panel offers the installation, the notifier's card stays
  // away; its progress dialog showed the download and is gone.
  errors_.clear();
  publish("2.0.0", bytes(40000));
  check_and_accept();
  ASSERT_TRUE(wait_for([&] { return find<QDialog>("install_confirmation") != nullptr; }));
  QCoreApplication::processEvents();
  // When the panel drove the download, the notifier shows no install card and its progress dialog
  // is gone.
  EXPECT_EQ(notifier_->install_card(), nullptr);
  EXPECT_EQ(notifier_->progress_dialog(), nullptr);
  EXPECT_TRUE(errors_.empty());
}

// The window gives each panel the update notifier's manager.
class WindowUpdateServiceTest : public GuiTest {};

TEST_F(WindowUpdateServiceTest, PanelsDriveTheNotifiersManager) {
  // A verified package from an earlier run waits in the cache.
  const fs::path cache = home_.path() / ".quorvan" / "updates";
  // A cached package and its cache.json record for 99.0.0 are written before start, so the
  // notifier's manager finds them on disk.
  write_file(cache / "update_99.0.0.tar.gz", "package");
  update::UpdateCache record;
  record.version = "99.0.0";
  record.download_path = cache / "update_99.0.0.tar.gz";
  write_file(cache / "cache.json", record.to_json().dump(2));

  ASSERT_TRUE(start());
  // The notifier is created after start returns, so the test waits for it.
  ASSERT_TRUE(wait_for([&] { return gui_->update_notifier != nullptr; }));
  // The window's factory returns a service over the notifier's manager, which reports the cached
  // 99.0.0 package.
  auto updates = gui_->update_service_factory()();
  ASSERT_NE(updates, nullptr);
  EXPECT_TRUE(updates->has_cached_update());
  EXPECT_EQ(updates->cached_version(), "99.0.0");
}

TEST_F(WindowUpdateServiceTest, AGivenFactoryIsKept) {
  auto scripted = gui::make_no_update_service();
  // A factory supplied in the options is returned by the window unchanged.
  adjust_options = [&](gui::GuiOptions& options) {
    options.make_update_service = [scripted] { return scripted; };
  };
  ASSERT_TRUE(start());
  EXPECT_EQ(gui_->update_service_factory()(), scripted);
}

}  // namespace
}  // namespace quorvan::testing
