// The update notifier in a real window (offscreen) against the fake update
// server: the progress dialog, the card, the confirmation and installation,
// and the report of an installation that did not take.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include "gui/controllers/update_notifier.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/update_card.hpp"
#include "gui/widgets/update_dialogs.hpp"
#include "gui_fixture.hpp"
#include "support/fake_update_server.hpp"
#include "util/hash.hpp"
#include "util/json_util.hpp"

// The test's environment, passed to posix_spawn for the sleep child.
extern char** environ;

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using gui::UpdateNotifier;
using update::UpdateStatus;

// Deterministic payload of the given size, so the same call always yields the same bytes and thus
// the same checksum.
std::string bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

// Each test gets a temporary home, an update server, a configuration whose update URL points at
// that server, and a shown 1000x700 window as the parent.
class UpdateNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_app();
    server_.start();
    config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
    ordered_json data = config_->load_user_template();
    data["ota"]["url"] = server_.check_url();
    // An empty optional means the raw configuration was saved; load() then reads it back so that
    // options() sees the server URL.
    ASSERT_FALSE(config_->save_raw_config(data).has_value());
    config_->load();
    window_ = std::make_unique<QMainWindow>();
    window_->setCentralWidget(new QWidget());
    window_->resize(1000, 700);
    window_->show();
  }
  void TearDown() override {
    // The notifier is destroyed before the window it is attached to, and the server is stopped
    // last.
    notifier_.reset();
    window_.reset();
    server_.stop();
  }

  update::AutoUpdateOptions options() { return update_test_options(config_.get(), signer_); }

  // Serves the package under `name` and makes the check announce version 2.0.0 with its URL, size,
  // checksum and signature. With good_checksum false, only the checksum is replaced by the hash of
  // different content, so the signature still matches and verification fails on the checksum.
  void publish(const std::string& content, const std::string& name,
               FakeUpdateServer::PackageOptions serving = {}, bool good_checksum = true) {
    server_.set_package(name, content, serving);
    server_.set_check(200,
                      {{"update_available", true},
                       {"latest_version", "2.0.0"},
                       {"download_url", server_.package_url(name)},
                       {"size", content.size()},
                       {"checksum", good_checksum ? sha256_hex(content) : sha256_hex("other")},
                       {"signature", signer_.sign_package("2.0.0", "linux", "x86_64", content)}});
  }

  // Errors and snackbar texts are collected in errors_ and snackbars_, so tests assert on exactly
  // what the user would see.
  UpdateNotifier& make_notifier(update::AutoUpdateOptions o) {
    notifier_ = std::make_unique<UpdateNotifier>(
        window_.get(), [this](const std::string& m) { errors_.push_back(m); },
        [this](const std::string& m) { snackbars_.push_back(m); }, std::move(o));
    return *notifier_;
  }

  bool wait_for(const std::function<bool()>& done, int timeout_ms = 10000) {
    return wait_until(done, timeout_ms);
  }

  // True only while a card exists and is visible.
  bool card_shown() {
    return notifier_->install_card() != nullptr && notifier_->install_card()->isVisible();
  }

  TempHome home_;
  FakeUpdateServer server_;
  UpdateSigner signer_;
  std::unique_ptr<config::ConfigManager> config_;
  std::unique_ptr<QMainWindow> window_;
  std::unique_ptr<UpdateNotifier> notifier_;
  std::vector<std::string> errors_;
  std::vector<std::string> snackbars_;
};

// A separate manager runs the check first, so the package is ready before the notifier starts.
// Requests are cleared, and the card must then appear without any new request to the server.
TEST_F(UpdateNotifierTest, ReadyPackageShowsTheCardWithoutAskingTheServer) {
  publish(bytes(4000), "q.tar.gz");
  ASSERT_TRUE(update::AutoUpdateManager(options()).check_for_update().has_value());
  server_.clear_requests();

  auto& notifier = make_notifier(options());
  notifier.initialize();
  ASSERT_TRUE(wait_for([&] { return card_shown(); }));
  EXPECT_TRUE(server_.requests().empty());
  auto* card = notifier.install_card();
  auto* text = card->findChild<QLabel*>("update_card_text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text().toStdString(),
            gui::t("update.ready_desc", std::nullopt, {{"version", "2.0.0"}}));
  // At rest 20 pixels from the right and bottom edges.
  QWidget* host = window_->centralWidget();
  // With the 1000-wide host, the card rests at its width plus 20 from the right edge, and likewise
  // from the bottom. The card may slide there, so its position is polled.
  const QPoint rest(host->width() - card->width() - 20, host->height() - card->height() - 20);
  EXPECT_TRUE(wait_for([&] { return card->pos() == rest; }, 2000)) << card->pos().y();

  // Choosing later removes the card and shows the install_later snackbar.
  card->later_button()->click();
  EXPECT_TRUE(wait_for([&] { return notifier.install_card() == nullptr; }));
  EXPECT_EQ(snackbars_, std::vector<std::string>{gui::t("update.install_later")});
}

TEST_F(UpdateNotifierTest, DownloadShowsProgressThenTheCard) {
  // 120 pieces of 4096 bytes, with a 10 ms delay each, keep the download going long enough to
  // observe progress.
  publish(bytes(120 * 4096), "q.tar.gz", {.piece_delay_ms = 10});
  auto& notifier = make_notifier(options());
  notifier.initialize();
  ASSERT_TRUE(wait_for([&] {
    return notifier.progress_dialog() != nullptr && notifier.progress_dialog()->isVisible();
  }));
  auto* dialog = notifier.progress_dialog();
  EXPECT_EQ(dialog->bar()->width(), 300);
  EXPECT_EQ(dialog->windowTitle().toStdString(), gui::t("update.downloading"));
  EXPECT_EQ(dialog->line()->text().toStdString(), "Starting download...");
  // 480 KB arriving over more than a second: reported at least once.
  ASSERT_TRUE(wait_for([&] {
    // 491520 bytes divided by 1048576 is about 0.47, which is shown as the total "0.5 MB".
    return notifier.progress_dialog() != nullptr &&
           notifier.progress_dialog()->line()->text().contains(" MB / 0.5 MB");
  }));
  EXPECT_GT(notifier.progress_dialog()->bar()->value(), 0);
  ASSERT_TRUE(wait_for([&] { return card_shown(); }));
  // Once the card appears, the progress dialog has already been removed.
  EXPECT_EQ(notifier.progress_dialog(), nullptr);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(UpdateNotifierTest, CancelButtonStopsTheDownload) {
  // 400 pieces with a 20 ms delay each give enough time to click cancel mid-download.
  publish(bytes(400 * 4096), "q.tar.gz", {.piece_delay_ms = 20});
  auto& notifier = make_notifier(options());
  notifier.initialize();
  ASSERT_TRUE(wait_for([&] {
    return notifier.progress_dialog() != nullptr && notifier.progress_dialog()->isVisible();
  }));
  notifier.progress_dialog()->cancel_button()->click();
  ASSERT_TRUE(wait_for([&] { return !snackbars_.empty(); }));
  EXPECT_EQ(snackbars_, std::vector<std::string>{gui::t("update.cancelled")});
  EXPECT_EQ(notifier.progress_dialog(), nullptr);
  // The manager's status may reach CANCELLED after the snackbar, so it is polled.
  EXPECT_TRUE(wait_for([&] { return notifier.manager().status() == UpdateStatus::CANCELLED; }));
  EXPECT_FALSE(card_shown());
}

TEST_F(UpdateNotifierTest, FailedVerificationShowsTheError) {
  // A wrong checksum yields exactly one "Verification failed" error, no card and no lingering
  // progress dialog.
  publish(bytes(5000), "q.tar.gz", {}, /*good_checksum=*/false);
  auto& notifier = make_notifier(options());
  notifier.initialize();
  ASSERT_TRUE(wait_for([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_, std::vector<std::string>{"Verification failed"});
  EXPECT_TRUE(wait_for([&] { return notifier.progress_dialog() == nullptr; }));
  EXPECT_FALSE(card_shown());
}

TEST_F(UpdateNotifierTest, InstallNowConfirmsInstallsAndClosesTheWindow) {
  const fs::path marks = home_.path() / "marks.txt";
  const fs::path appimage = home_.path() / "Quorvan.AppImage";
  // Both the installed file and the published package are shell scripts that append a word to
  // `marks`, so the file's contents show which copy ran.
  auto script = [&](const std::string& word) {
    return "#!/bin/sh\necho " + word + " >> '" + marks.string() + "'\n";
  };
  write_file(appimage, script("old"));
  fs::permissions(appimage, static_cast<fs::perms>(0755));
  publish(script("new"), "Quorvan.AppImage");
  ASSERT_TRUE(update::AutoUpdateManager(options()).check_for_update().has_value());

  // The helper waits for this sleep process's pid to end before swapping files, which keeps the
  // install from completing while the test is still checking the window.
  pid_t standin = 0;
  const char* argv[] = {"/bin/sleep", "120", nullptr};
  ASSERT_EQ(
      posix_spawn(&standin, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto o = options();
  o.install_target = update::InstallTarget{update::InstallForm::appimage, appimage, appimage};
  o.helper_wait_pid = static_cast<int>(standin);
  // After the process ends, the helper waits one second before acting.
  o.helper_settle = std::chrono::seconds(1);
  auto& notifier = make_notifier(std::move(o));
  bool closed = false;
  notifier.set_close_window([&] { closed = true; });
  notifier.initialize();
  ASSERT_TRUE(wait_for([&] { return card_shown(); }));
  notifier.install_card()->install_button()->click();
  ASSERT_TRUE(wait_for([&] { return notifier.confirmation() != nullptr; }));
  auto* text = notifier.confirmation()->findChild<QLabel*>("update_confirm_text");
  ASSERT_NE(text, nullptr);
  // The confirmation names the new version 2.0.0 and the current version 1.0.0.
  EXPECT_EQ(text->text().toStdString(), gui::t("update.confirm_desc", std::nullopt,
                                               {{"version", "2.0.0"}, {"current", "1.0.0"}}));
  // The spy is attached before confirming so that installation_finished cannot fire unseen.
  QSignalSpy finished(&notifier, &UpdateNotifier::installation_finished);
  notifier.confirmation()->findChild<QPushButton*>("update_confirm_install")->click();
  ASSERT_TRUE(wait_for([&] { return finished.count() == 1; }));
  // The signal's first argument is true when installation succeeded; the close-window callback
  // must also have run.
  EXPECT_TRUE(finished.takeFirst().at(0).toBool());
  EXPECT_TRUE(closed);
  EXPECT_EQ(notifier.installing_dialog(), nullptr);
  EXPECT_EQ(snackbars_, std::vector<std::string>{gui::t("update.install_complete")});
  EXPECT_TRUE(errors_.empty());

  // The program ends; the helper swaps the new copy in and starts it.
  ::kill(standin, SIGKILL);
  ::waitpid(standin, nullptr, 0);
  // Only "new\n" may be present, meaning the swapped-in copy ran and the old one did not; the 30 s
  // limit covers the helper's settle time and the restart.
  EXPECT_TRUE(wait_for([&] { return fs::exists(marks) && read_file(marks) == "new\n"; }, 30000));
  EXPECT_EQ(read_file(appimage), script("new"));
}

TEST_F(UpdateNotifierTest, InstallationThatDidNotTakeIsReported) {
  // install.json records version 2.0.0, a log file and a null backup, with no package present. On
  // start-up, the notifier must report the failure as "Installation failed", a blank line, and
  // then the log's text.
  const fs::path cache = home_.path() / ".quorvan" / "updates";
  const fs::path log = home_.path() / ".quorvan" / "temp" / "updates" / "update_2.0.0.log";
  write_file(log, "2025-01-01 10:00:00 the new program did not start; restoring\n");
  write_file(
      cache / "install.json",
      ordered_json{{"version", "2.0.0"}, {"log_file", log.string()}, {"backup", nullptr}}.dump());
  auto& notifier = make_notifier(options());
  notifier.initialize();
  ASSERT_TRUE(wait_for([&] { return !errors_.empty(); }));
  EXPECT_EQ(
      errors_[0],
      "Installation failed\n\n2025-01-01 10:00:00 the new program did not start; restoring\n");
}

TEST(UpdateProgressTextTest, MegabytesWithOneDecimal) {
  update::DownloadProgress p;
  // MB here means 1048576 bytes: 1572864 bytes is 1.5 and the total is 10.0.
  p.total_size = 10 * 1048576;
  p.downloaded = 1572864;
  EXPECT_EQ(gui::download_progress_text(p), "1.5 MB / 10.0 MB");
  // A speed of 838861 bytes per second, which is about 0.8 MB/s, is appended in parentheses once
  // it is set.
  p.speed = 838861;
  EXPECT_EQ(gui::download_progress_text(p), "1.5 MB / 10.0 MB (0.8 MB/s)");
}

}  // namespace
}  // namespace quorvan::testing
