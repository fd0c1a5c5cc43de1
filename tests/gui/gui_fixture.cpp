/*
 * Each test gets a real window on one shared QApplication, a fake model server, a config file
 * written under a temporary home with profiles pointing at that server, and a new database. SetUp
 * prepares these; a test then calls start(), which builds the window with factories wired to the
 * same config and database and waits for its initialized signal. wait_until pumps the event loop
 * so asynchronous updates can land. TearDown destroys the window before the server stops.
 */
#include "gui_fixture.hpp"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QSignalSpy>

#include "agent/quorvan_agent.hpp"
#include "llm/llm_client.hpp"
#include "storage/session_service.hpp"

namespace quorvan::testing {

// The static argc and argv outlive the application as QApplication requires; the app is created on
// the first call only and never deleted. The platform is set before construction and only when
// none is given.
QApplication& gui_app() {
  static int argc = 1;
  static char name[] = "test_gui";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// The server is started before profiles are written, since they use its base_url.
void GuiTest::SetUp() {
  gui_app();
  server_.start();
  config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
  write_profiles();
  db_.init((home_.path() / "gui.db").string());
  db_.create_tables();
}

void GuiTest::TearDown() {
  // The window is destroyed while the server it was configured with is still running.
  gui_.reset();
  server_.stop();
}

// "default" is always written and active; "second" only when profiles > 1. The workspace also
// lives under the temporary home.
void GuiTest::write_profiles(int profiles) {
  auto profile = [&](const std::string& model) {
    return ordered_json{
        {"model", model},          {"api_key", "sk-test"}, {"base_url", server_.base_url()},
        {"context_window", 32000}, {"max_tokens", 1000},   {"timeout", 5}};
  };
  ordered_json data = config_->load_user_template();
  data["llm"]["profiles"] = {{"default", profile("openai/gpt-test")}};
  if (profiles > 1) data["llm"]["profiles"]["second"] = profile("openai/gpt-second");
  data["llm"]["active_profile"] = "default";
  data["paths"]["workspace_dir"] = (home_.path() / "workspace").string();
  // save_raw_config returns an error when it fails, so an empty result means success; load() then
  // makes config_ read the written file.
  ASSERT_FALSE(config_->save_raw_config(data).has_value());
  config_->load();
}

// The lambdas hold raw pointers to fixture members, which stay valid for as long as the fixture
// exists.
gui::CoreFactories GuiTest::factories() {
  gui::CoreFactories f;
  config::ConfigManager* cfg = config_.get();
  storage::DatabaseManager* db = &db_;
  f.make_llm = [cfg] {
    // No retries, so a failed fake reply fails the call at once.
    return std::make_shared<llm::LLMClient>(cfg, llm::RetryConfig{.max_retries = 0});
  };
  f.make_session_manager = [db] { return std::make_shared<storage::SessionService>(db); };
  f.make_agent = [cfg, db](std::shared_ptr<skill::SkillGateway> gateway,
                           std::shared_ptr<storage::SessionService> sessions,
                           std::shared_ptr<llm::LLMClient> client) {
    agent::QuorvanAgentOptions options;
    options.gateway = std::move(gateway);
    options.session_manager = std::move(sessions);
    options.context_hooks.llm = client.get();
    options.llm = std::move(client);
    options.config = cfg;
    options.db = db;
    options.context_hooks.config = cfg;
    // An empty environment snapshot keeps runs independent of the machine.
    options.capture_environment = [] { return agent::EnvironmentSnapshot{}; };
    return std::make_shared<agent::QuorvanAgent>(std::move(options));
  };
  return f;
}

bool GuiTest::start(std::optional<gui::CoreFactories> custom) {
  gui::GuiOptions options;
  options.factories = custom ? *custom : factories();
  options.config = config_.get();
  options.db = &db_;
  // Exiting is recorded in exit_status_ instead of ending the test process.
  options.exit_process = [this](int status) { exit_status_ = status; };
  // Titles from the model would take scripted replies meant for the runs.
  options.titles_from_model = false;
  // Applied after the defaults, so a test can turn model titles back on.
  if (adjust_options) adjust_options(options);
  gui_ = std::make_unique<gui::QuorvanGUIImproved>(std::move(options));
  // The spy is made before build() so an initialized signal emitted during building is not missed;
  // its argument says whether start-up ended usable.
  QSignalSpy spy(gui_.get(), &gui::QuorvanGUIImproved::initialized);
  gui_->build();
  gui_->page->show();
  if (!spy.wait(15000)) return false;
  return spy.takeFirst().at(0).toBool();
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  // done is checked before any events are processed, so a condition that already holds returns
  // true at once; otherwise events are processed in slices of at most 20 ms until it holds or time
  // runs out.
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

bool GuiTest::wait_for(const std::function<bool()>& done, int timeout_ms) {
  return wait_until(done, timeout_ms);
}

}  // namespace quorvan::testing

// Leak-check exceptions for the sanitizer build: fontconfig keeps its font
// cache until the process ends, by design. (Read by LeakSanitizer at start.)
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer reads this list of suppression patterns, one per line.
  return "leak:libfontconfig.so\n";
}
