// The settings panel with real widgets on the offscreen platform, over a
// configuration file in a temporary HOME: categories and fields, saving and
// its failures, the raw editor, the add-profile dialog, the cache folders
// and the update section (over a scripted updater).
#include <spdlog/sinks/ostream_sink.h>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFocusEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <mutex>
#include <sstream>

#include "config/config_manager.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/controllers/layout_builder.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/cache_flow.hpp"
#include "gui/settings/settings_model.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/settings/settings_widgets.hpp"
#include "gui/settings/update_flow.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/widgets/ui_support.hpp"
#include "gui_fixture.hpp"
#include "llm/llm_client.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::wait_until;
using quorvan::testing::write_file;

// An updater whose answers the test sets; it reports from the worker thread
// as a real one does.
class ScriptedUpdates : public UpdateService {
 public:
  // Stores the callbacks under the mutex; download_update copies them out first, so the reports
  // are made with the mutex released.
  void set_reports(UpdateReports reports) override {
    std::lock_guard lock(mutex_);
    reports_ = std::move(reports);
  }
  // Fixed answer: the panel shows it as "v1.2.3" in the update status and the tests expect exactly
  // that text.
  std::string current_version() const override { return "1.2.3"; }
  // True once cache() or a successful download_update has recorded a version; it lets a check go
  // straight to the install confirmation without asking for an offer.
  bool has_cached_update() const override {
    std::lock_guard lock(mutex_);
    return cached_.has_value();
  }
  std::optional<std::string> cached_version() const override {
    std::lock_guard lock(mutex_);
    return cached_;
  }
  // The offer remembered by the last successful check_for_update; empty before any check and after
  // a check that announced nothing.
  std::optional<UpdateOffer> current_update() const override {
    std::lock_guard lock(mutex_);
    return known_;
  }
  // With fail_check set it throws, and the panel's error is expected to end with the message
  // "boom"; otherwise it records announced as the known offer, which download_update needs, and
  // returns it, so an empty announced means "no update".
  std::optional<UpdateOffer> check_for_update() override {
    std::lock_guard lock(mutex_);
    if (fail_check) throw std::runtime_error("boom");
    known_ = announced;
    return announced;
  }
  // Copies the callbacks and the known offer under the lock, then reports with the lock released:
  // std::mutex is not recursive, so a callback calling back into a locked getter would otherwise
  // deadlock. "downloading" is reported even when there is no offer, and the result is then
  // failed.
  DownloadOutcome download_update() override {
    UpdateReports reports;
    std::optional<UpdateOffer> offer;
    {
      std::lock_guard lock(mutex_);
      reports = reports_;
      offer = known_;
    }
    if (reports.on_status) reports.on_status(UpdateState::downloading);
    if (!offer) return DownloadOutcome::failed;
    {
      std::lock_guard lock(mutex_);
      cached_ = offer->version;
    }
    if (reports.on_status) reports.on_status(UpdateState::downloaded);
    if (reports.on_download_complete) reports.on_download_complete(*offer);
    return DownloadOutcome::ready;
  }
  // Counts the call and runs on_complete at once, on the caller's thread; installs is atomic, so
  // the count the test reads with load() does not race a call made on another thread.
  bool install_update(std::function<void()> on_complete) override {
    ++installs;
    on_complete();
    return true;
  }
  // Seeds a package as if it were already downloaded, without any check; the cached-package test
  // relies on it.
  void cache(const std::string& version) {
    std::lock_guard lock(mutex_);
    cached_ = version;
  }

  // The offer the next check returns; set it before clicking the check button.
  std::optional<UpdateOffer> announced;
  // When true, the next check throws instead of answering.
  bool fail_check = false;
  std::atomic<int> installs{0};

 private:
  // Mutable so the const getters can lock it too.
  mutable std::mutex mutex_;
  UpdateReports reports_;
  std::optional<std::string> cached_;
  std::optional<UpdateOffer> known_;
};

// A complete profile with every numeric field set and a null base_url; the tests read these back
// as "1000", "0.7" and an empty base_url field.
ordered_json profile(const std::string& model) {
  return ordered_json{{"model", model},      {"api_key", "sk-secret"},
                      {"base_url", nullptr}, {"context_window", 32000},
                      {"max_tokens", 1000},  {"temperature", 0.7},
                      {"timeout", 60}};
}

// Each test gets a fresh temporary HOME with a written configuration, a shown main window that
// parents every panel and dialog, and a new scripted updater; the host callbacks only record into
// the vectors and counters below.
class SettingsPanelTest : public ::testing::Test {
 protected:
  // Builds the starting state every test compares against: two profiles with "default" active, the
  // Tavily key "tv-old" and an update URL.
  void SetUp() override {
    quorvan::testing::gui_app();
    config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
    ordered_json data = config_->load_user_template();
    data["llm"]["profiles"] = {{"default", profile("openai/gpt-test")},
                               {"second", profile("openai/gpt-second")}};
    data["llm"]["active_profile"] = "default";
    data["env"]["TAVILY_API_KEY"] = "tv-old";
    data["ota"]["url"] = "http://127.0.0.1:9/updates";  // answered by the scripted updater
    // save_raw_config returns an error value on failure; an empty optional means the file was
    // written, and only then does load() make config_ hold what is on disk.
    ASSERT_FALSE(config_->save_raw_config(data).has_value());
    config_->load();
    // Panels and dialogs are parented to this window, so find() reaches all of their widgets
    // through it.
    page_ = std::make_unique<QMainWindow>();
    page_->resize(1200, 800);
    page_->show();
    updates_ = std::make_shared<ScriptedUpdates>();
  }

  // Adds owner read and write back, without removing other bits, because several tests leave the
  // file read-only.
  void TearDown() override {
    fs::permissions(config_->config_path(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::add);
    // Destroys the page and every widget parented to it here; as a member it would go only after
    // errors_, notes_ and the counters, which host callbacks write to.
    page_.reset();
  }

  // Routes errors to errors_, snackbars to notes_, each save to saves_, window closing and theme
  // changes to their recorders, and update checks to the shared scripted updater. The skills
  // folder is never created by the fixture, and the workspace folder exists only where a test
  // writes into it.
  SettingsPanelHost host() {
    SettingsPanelHost host;
    host.page = page_.get();
    host.config = config_.get();
    host.show_error = [this](const std::string& message) { errors_.push_back(message); };
    host.show_snackbar = [this](const std::string& message) { notes_.push_back(message); };
    host.on_save = [this] { ++saves_; };
    host.make_update_service = [this] { return updates_; };
    host.close_window = [this] { ++window_closed_; };
    host.set_theme_mode = [this](ThemeMode mode) { theme_ = mode; };
    host.skills_dir = home_.path() / "data" / "skills";
    host.workspace_dir = home_.path() / "data" / "workspace";
    return host;
  }

  // The panel is parented to the page, so find() sees its widgets; the QPointer turns null once
  // the panel is deleted together with its dialog, which several tests wait for.
  QPointer<SettingsPanel> open(const std::string& category) {
    auto* panel = new SettingsPanel(host(), page_.get());
    panel->show(category);
    return panel;
  }

  // Recursive lookup by object name; nullptr when no such widget exists, which tells hidden
  // categories from shown ones and an unbuilt page from a built one.
  template <class T>
  T* find(const QString& name) const {
    return page_->findChild<T*>(name);
  }

  // The field of a setting in the open dialog.
  QLineEdit* field(const std::string& key_path) const { return find<QLineEdit>(qs(key_path)); }

  // Return is what commits the field; setText alone saves nothing until focus leaves.
  void enter(QLineEdit* edit, const std::string& text) {
    edit->setText(qs(text));
    QTest::keyClick(edit, Qt::Key_Return);
  }

  // Sends a FocusOut with a chosen reason straight to the field, so focus need not be there first;
  // the panel treats some reasons as not leaving the field, and Tab counts as leaving.
  void leave(QLineEdit* edit, Qt::FocusReason reason = Qt::TabFocusReason) {
    QFocusEvent out(QEvent::FocusOut, reason);
    QCoreApplication::sendEvent(edit, &out);
  }

  // Polls until done is true or the timeout passes (10 s by default), for results that arrive
  // through the event loop or from a worker thread.
  bool wait_for(const std::function<bool()>& done, int timeout_ms = 10000) {
    return wait_until(done, timeout_ms);
  }

  // Reads the file with a separate manager, so the result is what is on disk and not what config_
  // holds in memory.
  ordered_json stored() const {
    config::ConfigManager reread(config_->config_path());
    reread.load();
    return reread.pending();
  }

  // The exact file text, so "nothing changed" can be checked byte for byte.
  std::string file_text() const { return read_text_file(config_->config_path()); }

  // The save-failed message with an empty detail; tests check that real messages start with it.
  static std::string save_failed_prefix() {
    return t("settings_panel.messages.save_failed", std::nullopt, {{"error", ""}});
  }
  // A status text of the raw page with its details left empty.
  static std::string raw_prefix(const std::string& key) {
    // The backup is named as the panel names it, so for "saved", which has no error detail, the
    // whole status equals this text.
    return t("settings_panel.raw." + key, std::nullopt,
             {{"error", ""}, {"backup", "config.json.bak"}});
  }
  // rfind starting at position 0 only matches at the very beginning; an empty prefix always
  // matches.
  static bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
  }

  // Declared first, so it is destroyed last, after the manager that uses the file inside it.
  quorvan::testing::TempHome home_;
  std::unique_ptr<config::ConfigManager> config_;
  std::unique_ptr<QMainWindow> page_;
  std::shared_ptr<ScriptedUpdates> updates_;
  // Messages in the order they were shown; tests use their size to count failures.
  std::vector<std::string> errors_;
  std::vector<std::string> notes_;
  // One per on_save call, i.e. per successful save.
  int saves_ = 0;
  int window_closed_ = 0;
  // Empty until the panel asks for a theme.
  std::optional<ThemeMode> theme_;
};

// llm opens in a modal 900x560 dialog showing only the general, llm, mcp and raw categories.
// Fields are named by key path, extra_headers gets no field, and the API key is masked until
// "reveal" is clicked. A requested category that is empty, hidden ("skills") or "general" ends on
// general.
TEST_F(SettingsPanelTest, OpensOnTheRequestedCategory) {
  QPointer<SettingsPanel> panel = open("llm");
  ASSERT_TRUE(panel);
  QDialog* dialog = panel->dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->isModal());
  // 560 is also the height the raw editor's size is derived from.
  EXPECT_EQ(dialog->size(), QSize(900, 560));
  EXPECT_EQ(panel->current_category(), "llm");
  for (const char* shown : {"category_general", "category_llm", "category_mcp", "category_raw"})
    EXPECT_NE(find<QPushButton>(shown), nullptr) << shown;
  for (const char* hidden : {"category_skills", "category_storage", "category_advanced"})
    EXPECT_EQ(find<QPushButton>(hidden), nullptr) << hidden;

  auto* provider = find<QComboBox>("provider");
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->count(), 2);
  EXPECT_EQ(provider->currentText(), "default");
  // Two profiles from SetUp, with the active one selected.
  EXPECT_EQ(field("llm.profiles.default.max_tokens")->text(), "1000");
  EXPECT_EQ(field("llm.profiles.default.temperature")->text(), "0.7");
  // The null base_url shows as empty text.
  EXPECT_EQ(field("llm.profiles.default.base_url")->text(), "");
  EXPECT_EQ(field("llm.profiles.default.max_tokens")->echoMode(), QLineEdit::Normal);
  QLineEdit* key = field("llm.profiles.default.api_key");
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  // The reveal button sits beside the key, under the same parent widget.
  key->parentWidget()->findChild<QToolButton*>("reveal")->click();
  EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(field("llm.profiles.default.extra_headers"), nullptr);

  find<QPushButton>("category_raw")->click();
  // The raw page may appear only after the event loop runs, so the test waits for its editor.
  ASSERT_TRUE(wait_for([&] { return find<QPlainTextEdit>("raw_editor") != nullptr; }));
  EXPECT_EQ(panel->current_category(), "raw");
  // The editor holds the file exactly as written, not a reformatted dump.
  EXPECT_EQ(ss(find<QPlainTextEdit>("raw_editor")->toPlainText()), file_text());

  // The panel goes with its dialog.
  dialog->reject();
  // The panel is deleted after its dialog closes, not during reject(), hence the wait.
  EXPECT_TRUE(wait_for([&] { return panel.isNull(); }));

  for (const char* requested : {"", "skills", "general"}) {
    panel = open(requested);
    EXPECT_EQ(panel->current_category(), "general") << requested;
    EXPECT_NE(find<QLineEdit>("tavily_api_key"), nullptr);
    panel->dialog()->reject();
    EXPECT_TRUE(wait_for([&] { return panel.isNull(); }));
  }
  EXPECT_TRUE(errors_.empty());
}

// Return saves at once: one snackbar naming the key path and one on_save per commit, with both the
// file and config_'s profile updated. Choosing another provider saves active_profile and rebuilds
// the fields under that profile's key paths, and a reopened panel shows the saved value.
TEST_F(SettingsPanelTest, ChangeIsSavedAndReloaded) {
  QPointer<SettingsPanel> panel = open("llm");
  enter(field("llm.profiles.default.temperature"), "0.9");
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_.back(), t("settings_panel.messages.saved", std::nullopt,
                             {{"key_path", "llm.profiles.default.temperature"}}));
  EXPECT_EQ(saves_, 1);
  enter(field("llm.profiles.default.model"), "openai/gpt-changed");
  enter(field("llm.profiles.default.base_url"), "http://127.0.0.1:9/v1");
  // One save for each of the three commits.
  EXPECT_EQ(saves_, 3);
  EXPECT_TRUE(errors_.empty());

  const ordered_json saved = stored()["llm"]["profiles"]["default"];
  EXPECT_DOUBLE_EQ(saved["temperature"].get<double>(), 0.9);
  EXPECT_EQ(saved["model"], "openai/gpt-changed");
  EXPECT_EQ(saved["base_url"], "http://127.0.0.1:9/v1");
  // The saved value is also in force in memory, not only on disk.
  EXPECT_EQ(config_->llm()->find("default")->model, "openai/gpt-changed");

  // Another provider: saved, and its fields replace the old ones.
  find<QComboBox>("provider")->setCurrentText("second");
  // The second profile's field appearing shows that the page was rebuilt.
  ASSERT_TRUE(wait_for([&] { return field("llm.profiles.second.model") != nullptr; }));
  EXPECT_EQ(stored()["llm"]["active_profile"], "second");
  // The provider switch is the fourth save.
  EXPECT_EQ(saves_, 4);

  panel->dialog()->reject();
  ASSERT_TRUE(wait_for([&] { return panel.isNull(); }));
  panel = open("llm");
  find<QComboBox>("provider")->setCurrentText("default");
  ASSERT_TRUE(wait_for([&] { return field("llm.profiles.default.temperature") != nullptr; }));
  // 0.9, saved earlier, is what a new panel reads back.
  EXPECT_EQ(field("llm.profiles.default.temperature")->text(), "0.9");
}

// A value that does not parse as an integer is refused before any save: an exact error naming the
// key path, no snackbar, no on_save, the field reset to 1000 and the file untouched.
TEST_F(SettingsPanelTest, LettersInMaxTokensAreRefused) {
  open("llm");
  const std::string before = file_text();
  QLineEdit* max_tokens = field("llm.profiles.default.max_tokens");
  enter(max_tokens, "12ab");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "Invalid integer for llm.profiles.default.max_tokens: 12ab");
  EXPECT_TRUE(notes_.empty());
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(max_tokens->text(), "1000");  // the saved value again
  EXPECT_EQ(config_->llm()->find("default")->max_tokens, 1000);
  EXPECT_EQ(file_text(), before);

  // Same for the float field, with its own message.
  enter(field("llm.profiles.default.temperature"), "warm");
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_EQ(errors_[1], "Invalid float for llm.profiles.default.temperature: warm");
  EXPECT_EQ(file_text(), before);
}

// Each value parses but is out of range (zero tokens, temperature 5, negative timeout, zero
// window); the error starts with the save-failed text and the field shows the stored value again.
TEST_F(SettingsPanelTest, RefusedValuesLeaveTheConfigurationAsItWas) {
  open("llm");
  const std::string before = file_text();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"max_tokens", "0"}, {"temperature", "5"}, {"timeout", "-1"}, {"context_window", "0"}};
  for (const auto& [name, text] : cases) {
    // Cleared each round, so every case must add exactly one error.
    errors_.clear();
    QLineEdit* edit = field("llm.profiles.default." + name);
    enter(edit, text);
    ASSERT_EQ(errors_.size(), 1u) << name;
    EXPECT_TRUE(starts_with(errors_[0], save_failed_prefix())) << errors_[0];
    // The field shows the value in force again, never the refused one.
    EXPECT_NE(edit->text(), qs(text)) << name;
    // setting_display_text turns the stored JSON value into the text the panel shows, so both
    // sides use the same conversion.
    EXPECT_EQ(edit->text(), qs(setting_display_text(stored()["llm"]["profiles"]["default"][name])))
        << name;
  }
  EXPECT_TRUE(notes_.empty());
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(file_text(), before);
  const auto* active = config_->llm()->find("default");
  EXPECT_EQ(active->max_tokens, 1000);
  EXPECT_DOUBLE_EQ(active->temperature, 0.7);
  EXPECT_EQ(active->timeout, 60);
}

// With a file that cannot be written, no path reports success: a field commit, a provider switch,
// adding a profile, the raw save and the Tavily key each fail, and what is in force stays what is
// on disk.
TEST_F(SettingsPanelTest, ReadOnlyConfigurationFileIsNeverReportedAsSaved) {
  // Read for everyone, write for no one; TearDown gives the owner write access back.
  fs::permissions(config_->config_path(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string before = file_text();
  QPointer<SettingsPanel> panel = open("llm");

  QLineEdit* temperature = field("llm.profiles.default.temperature");
  enter(temperature, "0.9");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(starts_with(errors_[0], save_failed_prefix())) << errors_[0];
  // The failure names the cause, not only the save-failed prefix.
  EXPECT_NE(errors_[0].find("read-only"), std::string::npos) << errors_[0];
  EXPECT_EQ(temperature->text(), "0.7");  // the value on disk again
  // What is in force is what is on disk.
  EXPECT_DOUBLE_EQ(config_->llm()->find("default")->temperature, 0.7);

  // A failed switch adds the second error and keeps "default" active in memory.
  find<QComboBox>("provider")->setCurrentText("second");
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_EQ(config_->llm()->active_profile, "default");

  // On a failed add the dialog stays open with its input, and no "acme" profile exists.
  panel->_show_add_profile_dialog();
  QDialog* add = panel->add_profile_dialog();
  add->findChild<QLineEdit*>("service_name")->setText("acme");
  add->findChild<QLineEdit*>("model")->setText("m");
  add->findChild<QLineEdit*>("api_key")->setText("k");
  add->findChild<QLineEdit*>("base_url")->setText("https://acme.test");
  add->findChild<QPushButton*>("add_confirm")->click();
  ASSERT_EQ(errors_.size(), 3u);
  EXPECT_TRUE(
      starts_with(errors_[2], t("settings_panel.add_failed", std::nullopt, {{"error", ""}})));
  EXPECT_TRUE(add->isVisible());
  EXPECT_EQ(config_->llm()->find("acme"), nullptr);
  add->reject();

  find<QPushButton>("category_raw")->click();
  ASSERT_TRUE(wait_for([&] { return find<QPushButton>("raw_save") != nullptr; }));
  // A raw save reports in the raw status label, not through show_error, so errors_ is still at
  // three.
  find<QPushButton>("raw_save")->click();
  EXPECT_TRUE(starts_with(ss(find<QLabel>("raw_status")->text()), raw_prefix("save_failed")));

  find<QPushButton>("category_general")->click();
  ASSERT_TRUE(wait_for([&] { return find<QLineEdit>("tavily_api_key") != nullptr; }));
  QLineEdit* tavily = find<QLineEdit>("tavily_api_key");
  // The fourth error; the field and the environment both keep "tv-old".
  enter(tavily, "tv-new");
  ASSERT_EQ(errors_.size(), 4u);
  EXPECT_EQ(tavily->text(), "tv-old");
  EXPECT_EQ(config_->get_env()["TAVILY_API_KEY"], "tv-old");

  EXPECT_TRUE(notes_.empty());
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(file_text(), before);
}

// The Tavily key is masked and saved when focus leaves by Tab or mouse, even when unchanged;
// leaving for another window or a pop-up saves nothing.
TEST_F(SettingsPanelTest, TavilyKeyIsSavedOnLeavingTheField) {
  open("general");
  QLineEdit* tavily = find<QLineEdit>("tavily_api_key");
  ASSERT_NE(tavily, nullptr);
  EXPECT_EQ(tavily->echoMode(), QLineEdit::Password);
  EXPECT_EQ(tavily->text(), "tv-old");
  EXPECT_EQ(tavily->placeholderText(), "Enter your TAVILY API Key");

  // Leaving for another window or a pop-up is not leaving the field.
  leave(tavily, Qt::ActiveWindowFocusReason);
  leave(tavily, Qt::PopupFocusReason);
  EXPECT_TRUE(notes_.empty());

  leave(tavily);  // unchanged, still saved
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0],
            t("settings_panel.messages.saved", std::nullopt, {{"key_path", "env.TAVILY_API_KEY"}}));
  tavily->setText("tv-new");
  leave(tavily, Qt::MouseFocusReason);
  // Two saves: the unchanged value on Tab, then "tv-new" on the mouse click.
  EXPECT_EQ(saves_, 2);
  EXPECT_EQ(stored()["env"]["TAVILY_API_KEY"], "tv-new");
  EXPECT_TRUE(errors_.empty());
}

// Adds a trace-level stream sink to the application logger, then commits secrets through a field,
// a working and a failing write, and a refused raw save whose profile has an empty model; the log
// must name the key path but hold none of the values.
TEST_F(SettingsPanelTest, SecretsNeverReachTheLog) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_level(spdlog::level::trace);
  auto logger = get_logger();
  const auto level = logger->level();
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::trace);

  QPointer<SettingsPanel> panel = open("llm");
  enter(field("llm.profiles.default.api_key"), "sk-very-secret-1");
  find<QPushButton>("category_general")->click();
  ASSERT_TRUE(wait_for([&] { return find<QLineEdit>("tavily_api_key") != nullptr; }));
  enter(find<QLineEdit>("tavily_api_key"), "tv-very-secret-2");
  EXPECT_EQ(stored()["env"]["TAVILY_API_KEY"], "tv-very-secret-2");
  // The same with a file that cannot be written, and a refused raw save.
  fs::permissions(config_->config_path(), fs::perms::owner_read);
  enter(find<QLineEdit>("tavily_api_key"), "tv-very-secret-3");
  find<QPushButton>("category_raw")->click();
  ASSERT_TRUE(wait_for([&] { return find<QPushButton>("raw_save") != nullptr; }));
  find<QPlainTextEdit>("raw_editor")
      ->setPlainText(
          R"({"llm": {"profiles": {"x": {"model": "", "api_key": "sk-very-secret-4"}}}})");
  find<QPushButton>("raw_save")->click();

  // Sink and level are put back before the checks, so a failing expectation still leaves the
  // logger as it was.
  auto& sinks = logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  logger->set_level(level);
  // Only the failed Tavily commit; the refused raw save reports in its status label.
  EXPECT_EQ(errors_.size(), 1u);
  const std::string text = log.str();
  // The key path is logged, so the absence of the values below is not an empty log.
  EXPECT_NE(text.find("env.TAVILY_API_KEY"), std::string::npos);
  for (const char* secret :
       {"sk-very-secret-1", "tv-very-secret-2", "tv-very-secret-3", "sk-very-secret-4"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

// The send key is chosen on the General page and saved through the same
// checks as every other value: a value the configuration refuses is not
// written.
TEST_F(SettingsPanelTest, SendKeyChoice) {
  // The combo's items carry the stored value as data; choosing one saves it immediately, as
  // config_'s raw configuration and on_save show.
  open("general");
  auto* send_key = find<QComboBox>("send_key");
  ASSERT_NE(send_key, nullptr);
  EXPECT_EQ(send_key->currentData().toString(), "ctrl_enter");  // today's behaviour
  send_key->setCurrentIndex(send_key->findData(QString("enter")));
  EXPECT_EQ(config_->get_raw_config()["desktop"]["send_key"], "enter");
  EXPECT_EQ(saves_, 1);
  send_key->setCurrentIndex(send_key->findData(QString("ctrl_enter")));
  EXPECT_EQ(config_->get_raw_config()["desktop"]["send_key"], "ctrl_enter");

  // A second panel's _set_config_value with a value outside the choices returns false and writes
  // nothing.
  auto panel = open("general");
  const std::string before = file_text();
  EXPECT_FALSE(panel->_set_config_value("desktop.send_key", "space"));
  EXPECT_EQ(file_text(), before);
}

// The theme is set to "dark" before opening. The three themes are tried in an order where each
// differs from the one before, so every choice is a change: it saves app.theme, calls
// set_theme_mode with the matching mode and shows a snackbar with the translated name.
TEST_F(SettingsPanelTest, LanguageAndThemeChoices) {
  config_->set("app.theme", "dark");
  open("general");
  auto* language = find<QComboBox>("language");
  auto* theme = find<QComboBox>("theme");
  // Values that are not among the options are shown, not selected.
  EXPECT_EQ(language->currentIndex(), -1);
  // The stored language is not among the options, so no item is selected and the value appears as
  // placeholder text.
  EXPECT_EQ(language->placeholderText(), "zh-CN");
  // The three themes are offered; the saved one is selected.
  ASSERT_EQ(theme->count(), 3);
  EXPECT_EQ(theme->currentData().toString(), "dark");

  const struct {
    const char* value;
    ThemeMode mode;
  } choices[] = {
      {"light", ThemeMode::light}, {"system", ThemeMode::system}, {"dark", ThemeMode::dark}};
  for (const auto& choice : choices) {
    SCOPED_TRACE(choice.value);
    // Looked up again each round, so the check does not depend on the earlier widget still being
    // the one shown.
    theme = find<QComboBox>("theme");
    theme->setCurrentIndex(theme->findData(QString(choice.value)));
    EXPECT_EQ(stored()["app"]["theme"], choice.value);
    EXPECT_EQ(theme_, choice.mode);
    EXPECT_EQ(notes_.back(),
              t("settings_panel.messages.theme_changed", std::nullopt,
                {{"theme", t(std::string("settings_panel.themes.") + choice.value)}}));
  }

  // Item 0 is en-US; choosing it switches the running language and announces it.
  find<QComboBox>("language")->setCurrentIndex(0);
  EXPECT_EQ(notes_.back(), t("settings_panel.messages.language_changed", std::nullopt,
                             {{"lang", t("settings_panel.languages.en-US")}}));
  EXPECT_EQ(get_current_language(), "en-US");
  EXPECT_TRUE(errors_.empty());
}

// Three refusals leave the file as it was: broken JSON (json_error, in the danger colour), a
// schema type error (save_failed followed by the detail "Schema") and an array instead of an
// object (save_failed). Reset reloads the file text, and an accepted edit is saved, shown in the
// success colour and put in force.
TEST_F(SettingsPanelTest, RawJsonThatIsBadOrRefusedChangesNothing) {
  QPointer<SettingsPanel> panel = open("raw");
  auto* editor = find<QPlainTextEdit>("raw_editor");
  auto* save = find<QPushButton>("raw_save");
  auto* status = find<QLabel>("raw_status");
  ASSERT_NE(editor, nullptr);
  // Worked value: max(560 - 117, 200) = 443, minus 10 gives 433 pixels.
  EXPECT_EQ(editor->height(), std::max(560 - 117, 200) - 10);
  EXPECT_NE(find<QLabel>("raw_path")->text().indexOf(qs(config_->config_path().string())), -1);
  const std::string before = file_text();

  editor->setPlainText("{\"llm\": ");
  save->click();
  EXPECT_TRUE(starts_with(ss(status->text()), raw_prefix("json_error"))) << ss(status->text());
  EXPECT_NE(status->styleSheet().indexOf(gui::current_colors().danger.name()), -1);
  EXPECT_EQ(file_text(), before);

  ordered_json refused = ordered_json::parse(before);
  refused["llm"]["profiles"]["default"]["max_tokens"] = "many";
  editor->setPlainText(qs(refused.dump(2)));
  save->click();
  // The detail right after the prefix starts with "Schema", which tells a schema refusal from
  // other save failures.
  EXPECT_TRUE(starts_with(ss(status->text()), raw_prefix("save_failed") + "Schema"))
      << ss(status->text());
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(config_->llm()->find("default")->max_tokens, 1000);

  editor->setPlainText("[1, 2]");
  save->click();
  EXPECT_TRUE(starts_with(ss(status->text()), raw_prefix("save_failed"))) << ss(status->text());
  EXPECT_EQ(file_text(), before);
  // No refusal counted as a save.
  EXPECT_EQ(saves_, 0);

  find<QPushButton>("raw_reset")->click();
  EXPECT_EQ(ss(editor->toPlainText()), before);
  EXPECT_EQ(ss(status->text()), t("settings_panel.raw.reset_done"));

  ordered_json accepted = ordered_json::parse(before);
  accepted["llm"]["profiles"]["default"]["temperature"] = 1.1;
  editor->setPlainText(qs(accepted.dump(2)));
  save->click();
  EXPECT_EQ(ss(status->text()), raw_prefix("saved"));
  EXPECT_NE(status->styleSheet().indexOf(gui::current_colors().success.name()), -1);
  EXPECT_EQ(saves_, 1);
  EXPECT_DOUBLE_EQ(config_->llm()->find("default")->temperature, 1.1);
}

// Each row: what is saved, whether the confirmation appears (and is
// answered), the status and what the file holds afterwards.
TEST_F(SettingsPanelTest, RawSaveRowsNeverLoseTheFile) {
  // Every row starts from this text; edited() applies one change to a parsed copy and dumps it
  // with an indent of 2.
  const std::string original = file_text();
  const ordered_json stored = ordered_json::parse(original);
  auto edited = [&](const std::function<void(ordered_json&)>& change) {
    ordered_json data = stored;
    change(data);
    return data.dump(2);
  };
  // none: no confirmation may appear; cancel and confirm: one must appear and is answered that
  // way.
  enum class Answer { none, cancel, confirm };
  const struct {
    const char* name;
    std::string text;
    Answer answer;
    const char* status_key;  // its text with empty details starts the status
    const char* named_loss;  // in the confirmation text
    bool written;
  } rows[] = {
      {"not JSON", "{\"llm\": ", Answer::none, "json_error", "", false},
      {"unknown active profile alone", R"({"llm": {"active_profile": "nope"}})", Answer::none,
       "save_failed", "", false},
      {"unknown active profile in the file",
       edited([](ordered_json& d) { d["llm"]["active_profile"] = "nope"; }), Answer::none,
       "save_failed", "", false},
      {"schema error", edited([](ordered_json& d) { d["agent"]["max_iterations"] = "many"; }),
       Answer::none, "save_failed", "", false},
      {"a profile goes, cancelled",
       edited([](ordered_json& d) { d["llm"]["profiles"].erase("second"); }), Answer::cancel,
       "not_saved", "llm.profiles.second", false},
      {"a key is emptied, confirmed",
       edited([](ordered_json& d) { d["env"]["TAVILY_API_KEY"] = ""; }), Answer::confirm, "saved",
       "env.TAVILY_API_KEY", true},
      {"a profile goes, confirmed",
       edited([](ordered_json& d) { d["llm"]["profiles"].erase("second"); }), Answer::confirm,
       "saved", "llm.profiles.second", true},
      // The look-alike: a changed value loses nothing and asks nothing.
      {"a value changes",
       edited([](ordered_json& d) { d["llm"]["profiles"]["second"]["temperature"] = 0.2; }),
       Answer::none, "saved", "", true},
  };
  QPointer<SettingsPanel> panel = open("raw");
  auto* editor = find<QPlainTextEdit>("raw_editor");
  auto* status = find<QLabel>("raw_status");
  ASSERT_NE(editor, nullptr);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The file is restored and reloaded and the backup removed, so a backup found afterwards was
    // made by this row.
    write_file(config_->config_path(), original);
    config_->load();
    fs::remove(config_->backup_path());
    editor->setPlainText(qs(row.text));
    find<QPushButton>("raw_save")->click();
    QDialog* confirm = nullptr;
    // Only a visible dialog counts, so a closed dialog from an earlier row that is still a child
    // is not taken for this row's.
    for (auto* dialog : page_->findChildren<QDialog*>("confirm_dialog")) {
      if (dialog->isVisible()) confirm = dialog;
    }
    if (row.answer == Answer::none) {
      EXPECT_EQ(confirm, nullptr);
    } else {
      ASSERT_NE(confirm, nullptr);
      const std::string text = ss(confirm->findChild<QLabel*>("dialog_text")->text());
      // The confirmation names what the edit would lose.
      EXPECT_NE(text.find(row.named_loss), std::string::npos) << text;
      confirm
          ->findChild<QPushButton*>(row.answer == Answer::confirm ? "dialog_delete"
                                                                  : "dialog_cancel")
          ->click();
      // The status leaves "confirm_pending" once the answer has been handled.
      ASSERT_TRUE(
          wait_for([&] { return ss(status->text()) != t("settings_panel.raw.confirm_pending"); }));
    }
    EXPECT_TRUE(starts_with(ss(status->text()), raw_prefix(row.status_key))) << ss(status->text());
    if (row.written) {
      // A written file holds the edited JSON dumped with an indent of 2, and the backup holds the
      // text from before.
      EXPECT_EQ(file_text(), ordered_json::parse(row.text).dump(2));
      EXPECT_EQ(read_text_file(config_->backup_path()), original);
    } else {
      // An unwritten row leaves the file as it was and makes no backup.
      EXPECT_EQ(file_text(), original);
      EXPECT_FALSE(fs::exists(config_->backup_path()));
    }
  }
}

// Both a non-number and a number the schema refuses put 1000 back; an accepted 2000 stays and is
// stored.
TEST_F(SettingsPanelTest, ARefusedFieldShowsTheSavedValueAgain) {
  open("llm");
  QLineEdit* tokens = field("llm.profiles.default.max_tokens");
  ASSERT_NE(tokens, nullptr);
  enter(tokens, "many");  // not a number
  EXPECT_EQ(ss(tokens->text()), "1000");
  ASSERT_FALSE(errors_.empty());
  enter(tokens, "-5");  // a number the schema refuses
  EXPECT_EQ(ss(tokens->text()), "1000");
  // The look-alike: an accepted value stays.
  enter(tokens, "2000");
  EXPECT_EQ(ss(tokens->text()), "2000");
  EXPECT_EQ(stored()["llm"]["profiles"]["default"]["max_tokens"], 2000);
}

// The add dialog opens without the panel's own dialog. Each case fills all four fields and expects
// one message, covering an empty or blank name, an existing name, a missing model, a blank key, a
// missing URL, one without a scheme and one with "Https"; the dialog stays open each time.
TEST_F(SettingsPanelTest, AddProfileChecks) {
  QPointer<SettingsPanel> panel = new SettingsPanel(host(), page_.get());
  panel->_show_add_profile_dialog();
  QDialog* dialog = panel->add_profile_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(panel->dialog(), nullptr);  // on its own, without the panel's dialog
  auto* name = dialog->findChild<QLineEdit*>("service_name");
  auto* model = dialog->findChild<QLineEdit*>("model");
  auto* key = dialog->findChild<QLineEdit*>("api_key");
  auto* url = dialog->findChild<QLineEdit*>("base_url");
  auto* error = dialog->findChild<QLabel*>("add_error");
  auto* add = dialog->findChild<QPushButton*>("add_confirm");
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(error->isVisible());

  struct Case {
    const char* name;
    const char* model;
    const char* key;
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"", "", "", "", "service_name_required"},
      {"  ", "m", "k", "https://x", "service_name_required"},
      {"second", "", "", "", "service_name_exists"},
      {"new", "", "k", "https://x", "model_required"},
      {"new", "m", " ", "https://x", "api_key_required"},
      {"new", "m", "k", "", "base_url_required"},
      {"new", "m", "k", "api.example.com/v1", "base_url_invalid"},
      {"new", "m", "k", "Https://api.example.com", "base_url_invalid"},
  };
  // Every field is set in each round, so no value carries over from the case before.
  for (const auto& c : cases) {
    name->setText(c.name);
    model->setText(c.model);
    key->setText(c.key);
    url->setText(c.url);
    add->click();
    EXPECT_TRUE(error->isVisible()) << c.message;
    EXPECT_EQ(ss(error->text()), t(std::string("settings_panel.validation.") + c.message))
        << c.name << "|" << c.model << "|" << c.url;
    EXPECT_TRUE(dialog->isVisible());
  }
  // Typing hides the message.
  QTest::keyClick(url, Qt::Key_A);
  // Editing a field hides the message; still no profile was added and nothing was saved.
  EXPECT_FALSE(error->isVisible());
  EXPECT_EQ(config_->llm()->profiles.size(), 2u);
  EXPECT_EQ(saves_, 0);

  // Dots and slashes vanish as they are typed; the cleaned name is stored.
  name->clear();
  // Characters are filtered as typed, not at confirm time.
  QTest::keyClicks(name, "my.svc/x");
  EXPECT_EQ(name->text(), "mysvcx");
  model->setText("gpt-4o");
  key->setText("sk-new");
  url->setText("https://api.acme.test/v1");
  // Success closes the dialog, announces the name, saves once and makes the new profile active.
  // The stored model is prefixed with the service name, and the other fields take defaults:
  // 128000, 8192, 0.5 and 120.
  add->click();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(notes_.back(), t("settings_panel.service_added", std::nullopt, {{"name", "mysvcx"}}));
  EXPECT_EQ(saves_, 1);
  const ordered_json llm = stored()["llm"];
  EXPECT_EQ(llm["active_profile"], "mysvcx");
  const ordered_json added = llm["profiles"]["mysvcx"];
  EXPECT_EQ(added["model"], "mysvcx/gpt-4o");
  EXPECT_EQ(added["api_key"], "sk-new");
  EXPECT_EQ(added["base_url"], "https://api.acme.test/v1");
  EXPECT_EQ(added["context_window"], 128000);
  EXPECT_EQ(added["max_tokens"], 8192);
  EXPECT_DOUBLE_EQ(added["temperature"].get<double>(), 0.5);
  EXPECT_EQ(added["timeout"], 120);
  EXPECT_EQ(config_->llm()->active_profile, "mysvcx");
  // The panel deletes itself after the add, since no panel dialog keeps it.
  EXPECT_TRUE(wait_for([&] { return panel.isNull(); }));
}

// Sizes are measured in the background: 1024 + 512 = 1536 bytes shows as "1.5 KB", and the missing
// skills folder as "0 B". Clearing empties the workspace but keeps the folder; clearing a missing
// folder reports cache_not_found and does not create it.
TEST_F(SettingsPanelTest, FolderSizesArriveAndFoldersAreCleared) {
  const fs::path workspace = home_.path() / "data" / "workspace";
  write_file(workspace / "a.txt", std::string(1024, 'a'));
  write_file(workspace / "deep" / "b.txt", std::string(512, 'b'));
  QPointer<SettingsPanel> panel = open("general");
  auto* workspace_title = find<QLabel>("cache_title_Workspace");
  auto* skills_title = find<QLabel>("cache_title_Skills");
  ASSERT_NE(workspace_title, nullptr);
  const QString workspace_name = qs(t("settings_panel.workspace_directory"));
  ASSERT_TRUE(wait_for([&] { return workspace_title->text() == workspace_name + " (1.5 KB)"; }))
      << ss(workspace_title->text());
  EXPECT_EQ(skills_title->text(), qs(t("settings_panel.skills_directory") + " (0 B)"));
  EXPECT_EQ(find<QLabel>("cache_path_Workspace")->toolTip(), qs(workspace.string()));

  find<QToolButton>("cache_clear_Workspace")->click();
  auto* confirm = find<QDialog>("clear_cache_dialog");
  ASSERT_NE(confirm, nullptr);
  confirm->findChild<QPushButton*>("clear_confirm")->click();
  // After clearing, the size reads "0.0 B", a different text from the missing folder's "0 B".
  ASSERT_TRUE(wait_for([&] { return workspace_title->text() == workspace_name + " (0.0 B)"; }))
      << ss(workspace_title->text());
  EXPECT_EQ(notes_.back(),
            t("settings_panel.cache_cleared", std::nullopt, {{"name", "Workspace"}}));
  EXPECT_TRUE(fs::is_directory(workspace));
  EXPECT_TRUE(fs::is_empty(workspace));

  // The first confirmation must be gone, so the next find() returns the new one.
  ASSERT_TRUE(wait_for([&] { return find<QDialog>("clear_cache_dialog") == nullptr; }));
  find<QToolButton>("cache_clear_Skills")->click();
  find<QDialog>("clear_cache_dialog")->findChild<QPushButton*>("clear_confirm")->click();
  ASSERT_TRUE(wait_for([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_[0], t("settings_panel.cache_not_found", std::nullopt, {{"name", "Skills"}}));
  EXPECT_FALSE(fs::exists(home_.path() / "data" / "skills"));
}

// The status shows "v" plus the current version. With no offer, the check ends with no_update and
// the flow not busy; a throwing check shows its message and check_failed. An offer of 2.0.0 opens
// a dialog naming it, "update now" downloads in a worker that reports back, and installing
// requests the window close and announces completion.
TEST_F(SettingsPanelTest, UpdateCheckWithoutAndWithANewVersion) {
  QPointer<SettingsPanel> panel = open("general");
  auto* status = find<QLabel>("update_status");
  auto* button = find<QPushButton>("check_update");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), "v1.2.3");

  button->click();
  ASSERT_TRUE(wait_for([&] { return !notes_.empty(); }));
  EXPECT_EQ(notes_.back(), t("settings_panel.no_update"));
  EXPECT_EQ(status->text(), "v1.2.3");
  EXPECT_FALSE(panel->update_flow().busy());

  updates_->fail_check = true;
  button->click();
  ASSERT_TRUE(wait_for([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_.back(), "Failed to check updates: boom");
  EXPECT_EQ(ss(status->text()), t("settings_panel.check_failed"));

  updates_->fail_check = false;
  // The first value is the offered version, the one the dialog names and the download caches.
  updates_->announced = UpdateOffer{"2.0.0", "1.2.3"};
  button->click();
  ASSERT_TRUE(wait_for([&] { return find<QDialog>("update_dialog") != nullptr; }));
  QDialog* offer = find<QDialog>("update_dialog");
  bool names_version = false;
  for (auto* label : offer->findChildren<QLabel*>()) {
    names_version = names_version || label->text() == "New version: 2.0.0";
  }
  EXPECT_TRUE(names_version);
  offer->findChild<QPushButton*>("update_now")->click();

  // The download reports from its thread; the confirmation follows.
  ASSERT_TRUE(wait_for([&] { return find<QDialog>("install_confirmation") != nullptr; }));
  EXPECT_EQ(ss(status->text()),
            t("settings_panel.update_available", std::nullopt, {{"version", "2.0.0"}}));
  find<QDialog>("install_confirmation")->findChild<QPushButton*>("install_now")->click();
  // Installing ends by asking the host to close the window.
  ASSERT_TRUE(wait_for([&] { return window_closed_ == 1; }));
  EXPECT_EQ(updates_->installs.load(), 1);
  EXPECT_EQ(notes_.back(), t("update.install_complete"));
}

// A null or blank update URL is reported as no server, in the status and a snackbar. An offer is
// announced, so an update dialog would appear had the service been asked; its absence shows it was
// not.
TEST_F(SettingsPanelTest, UpdateCheckWithoutAServerSaysSo) {
  updates_->announced = UpdateOffer{"2.0.0", "1.2.3"};
  for (const ordered_json url : {ordered_json(nullptr), ordered_json("  ")}) {
    SCOPED_TRACE(url.dump());
    ordered_json data = config_->get_raw_config();
    data["ota"]["url"] = url;
    ASSERT_FALSE(config_->save_raw_config(data).has_value());
    config_->load();
    open("general");
    find<QPushButton>("check_update")->click();
    EXPECT_EQ(ss(find<QLabel>("update_status")->text()), t("settings_panel.no_update_server"));
    EXPECT_EQ(notes_.back(), t("settings_panel.no_update_server"));
    EXPECT_EQ(find<QDialog>("update_dialog"), nullptr);  // nothing was asked
    // Closes this round's dialogs and runs the event loop before the next round opens another
    // panel.
    for (auto* dialog : page_->findChildren<QDialog*>()) dialog->close();
    QCoreApplication::processEvents();
  }
}

// With a package already cached, the check goes straight to the install confirmation, without
// waiting; "later" gives a fixed note and installs nothing.
TEST_F(SettingsPanelTest, UpdateCheckOffersACachedPackage) {
  updates_->cache("2.1.0");
  open("general");
  find<QPushButton>("check_update")->click();
  QDialog* confirm = find<QDialog>("install_confirmation");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(ss(find<QLabel>("update_status")->text()),
            t("settings_panel.update_available", std::nullopt, {{"version", "2.1.0"}}));
  confirm->findChild<QPushButton*>("install_later")->click();
  EXPECT_EQ(notes_.back(), "Update will be installed later");
  EXPECT_EQ(updates_->installs.load(), 0);
}

// The window opens the panel from the toolbar on general, from the model
// selector's footer on llm, and the add button opens the add-profile dialog.
class SettingsFromWindowTest : public quorvan::testing::GuiTest {};

// _show_settings opens on general and the window tracks the panel's dialog; the model menu footer
// opens on llm; its add button opens the add dialog alone. Adding a profile makes it active, and
// both the model selector and the LLM client take the model prefixed with the service name.
TEST_F(SettingsFromWindowTest, OpensThePanelAndTheAddDialog) {
  ASSERT_TRUE(start());
  gui_->_show_settings();
  auto* panel = gui_->page->findChild<SettingsPanel*>();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->current_category(), "general");
  // The window keeps a pointer to the panel's dialog, not to the panel.
  ASSERT_EQ(gui_->settings_panel.data(), panel->dialog());
  panel->dialog()->reject();
  ASSERT_TRUE(wait_for([&] { return gui_->page->findChild<SettingsPanel*>() == nullptr; }));

  gui_->layout_builder->open_model_menu();
  gui_->layout_builder->model_menu()->findChild<QPushButton*>("model_settings_footer")->click();
  panel = gui_->page->findChild<SettingsPanel*>();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->current_category(), "llm");
  panel->dialog()->reject();
  ASSERT_TRUE(wait_for([&] { return gui_->page->findChild<SettingsPanel*>() == nullptr; }));

  gui_->layout_builder->open_model_menu();
  gui_->layout_builder->model_menu()->findChild<QToolButton*>("model_add")->click();
  auto* dialog = gui_->page->findChild<QDialog*>("add_profile_dialog");
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QLineEdit*>("service_name")->setText("acme");
  dialog->findChild<QLineEdit*>("model")->setText("gpt-4o");
  dialog->findChild<QLineEdit*>("api_key")->setText("sk-test");
  // The base URL points at the fixture's server.
  dialog->findChild<QLineEdit*>("base_url")->setText(qs(server_.base_url()));
  dialog->findChild<QPushButton*>("add_confirm")->click();
  EXPECT_EQ(config_->llm()->active_profile, "acme");
  // The selector's text updates later, hence the wait.
  ASSERT_TRUE(wait_for([&] { return gui_->model_selector->text().contains("acme/gpt-4o"); }))
      << ss(gui_->model_selector->text());
  EXPECT_EQ(gui_->_llm->settings().model, "acme/gpt-4o");
}

// The panel suspends the committing fields of a page it replaces by finding
// them among the page's children: a plain text field beside them is not one.
TEST(CommitLineEditTest, IsToldApartFromAPlainTextField) {
  // findChildren and qobject_cast go by the meta-object, so these checks hold while CommitLineEdit
  // has its own; a plain QLineEdit is then neither found nor cast.
  quorvan::testing::gui_app();
  QWidget page;
  auto* plain = new QLineEdit(&page);
  auto* committing = new CommitLineEdit(&page);
  EXPECT_EQ(page.findChildren<CommitLineEdit*>(), QList<CommitLineEdit*>{committing});
  EXPECT_EQ(qobject_cast<CommitLineEdit*>(plain), nullptr);
  EXPECT_EQ(qobject_cast<CommitLineEdit*>(static_cast<QLineEdit*>(committing)), committing);
}

}  // namespace
}  // namespace quorvan::gui
