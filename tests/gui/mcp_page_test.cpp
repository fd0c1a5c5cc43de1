// The MCP category of the settings with real widgets on the offscreen
// platform: adding a stdio server that runs the fake MCP server of
// tests/support, testing it (its tools listed), a bad command's clear error,
// enabling, removing, and secret values that are masked on the page and
// stay out of the log.
#include <spdlog/sinks/ostream_sink.h>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <sstream>

#include "config/config_manager.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/mcp_servers.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/widgets/ui_support.hpp"
#include "gui_fixture.hpp"
#include "support/mcp_servers.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {
namespace {

using quorvan::testing::wait_until;

// Fixture that gives each test a config file written from the user template under a temporary
// home, plus a shown main window that the settings panel is built into; it records errors,
// snackbar notes and save calls so tests can check what the panel reported.
class McpPageTest : public ::testing::Test {
 protected:
  // The template is saved and then loaded so the panel starts from a written file; a returned save
  // error stops the test before any widget exists.
  void SetUp() override {
    quorvan::testing::gui_app();
    config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
    ordered_json data = config_->load_user_template();
    ASSERT_FALSE(config_->save_raw_config(data).has_value());
    config_->load();
    // Sized and shown so the page lays out with room, and so the confirm dialog, which is later
    // checked with isVisible rather than isVisibleTo, can really be visible on the offscreen
    // platform.
    page_ = std::make_unique<QMainWindow>();
    page_->resize(1200, 800);
    page_->show();
  }
  // Destroys the window, and with it the panel parented to it, while config_ and the temporary
  // home still exist.
  void TearDown() override { page_.reset(); }

  // Each callback captures this, so a host built here must not outlive the fixture; show_error and
  // show_snackbar append to the recorded lists and on_save only counts.
  SettingsPanelHost host() {
    SettingsPanelHost host;
    host.page = page_.get();
    host.config = config_.get();
    host.show_error = [this](const std::string& message) { errors_.push_back(message); };
    host.show_snackbar = [this](const std::string& message) { notes_.push_back(message); };
    host.on_save = [this] { ++saves_; };
    return host;
  }
  // The panel is owned by the window it is parented to, so tests never delete the returned
  // pointer; show("mcp") opens the MCP category directly.
  SettingsPanel* open() {
    auto* panel = new SettingsPanel(host(), page_.get());
    panel->show("mcp");
    return panel;
  }
  // The visible widget of that name (a rebuilt page leaves the old one
  // hidden until it is deleted).
  template <class T>
  T* find(const QString& name) const {
    // findChildren searches recursively by object name, and the first match visible relative to
    // the window is returned, skipping stale hidden copies; the result is null when none is
    // visible, and callers that dereference it at once rely on the widget being there.
    for (auto* w : page_->findChildren<T*>(name))
      if (w->isVisibleTo(page_.get())) return w;
    return nullptr;
  }
  // The file as saved (the MCP section lies outside the typed model).
  ordered_json stored() const { return config_->get_raw_config(); }
  // Fills the add form with the fake server in `mode` (or `command`).
  void fill_stdio(const std::string& name, const mcp::ServerConfig& server) {
    // Only name, command and args are filled; env rows are added by the tests through the form's
    // own buttons.
    find<QLineEdit>("mcp_new_name")->setText(qs(name));
    find<QLineEdit>("mcp_new_command")->setText(qs(server.command));
    std::string args;
    // One argument per line with a trailing newline, e.g. args {"-y","x"} become "-y\nx\n".
    for (const auto& arg : server.args) args += arg + "\n";
    find<QPlainTextEdit>("mcp_new_args")->setPlainText(qs(args));
  }
  std::string status_text(const QString& name) const {
    auto* label = find<QLabel>(name);
    // An empty string when no visible label has that name, so callers can poll before the status
    // label exists.
    return label != nullptr ? ss(label->text()) : std::string();
  }
  bool finished(const QString& name) const {
    const std::string text = status_text(name);
    // Finished means a non-empty status other than the "testing" placeholder, so wait_until keeps
    // polling while the label is missing, empty or still shows the placeholder.
    return !text.empty() && text != t("settings_panel.mcp.testing");
  }

  // Declared first so it is destroyed last, after the ConfigManager whose file lies inside it.
  quorvan::testing::TempHome home_;
  std::unique_ptr<config::ConfigManager> config_;
  std::unique_ptr<QMainWindow> page_;
  std::vector<std::string> errors_;
  std::vector<std::string> notes_;
  // An add should raise this by exactly one.
  int saves_ = 0;
};

// Walks one stdio server through the page from the empty list to removal, checking both the saved
// file and the widgets at each step.
TEST_F(McpPageTest, AddTestEnableAndRemoveAStdioServer) {
  open();
  ASSERT_NE(find<QWidget>("mcp_page"), nullptr);
  EXPECT_NE(find<QLabel>("mcp_none"), nullptr);

  // The "ok" mode of the support fake server answers normally; the "exit" mode used in the next
  // test quits at start.
  const mcp::ServerConfig fake = quorvan::testing::fake_stdio_server("ok");
  fill_stdio("fake", fake);
  auto* env = find<QWidget>("mcp_new_env");
  find<QToolButton>("mcp_new_env_add")->click();
  find<QLineEdit>("mcp_new_env_name_0")->setText("FAKE_SECRET");
  find<QLineEdit>("mcp_new_env_value_0")->setText("s3cr3t-value-42");
  // The env value field is a password field, so the secret is masked while it is typed.
  EXPECT_EQ(find<QLineEdit>("mcp_new_env_value_0")->echoMode(), QLineEdit::Password);
  (void)env;

  // The form's test starts the server and lists its tools.
  find<QPushButton>("mcp_new_test")->click();
  // Allows up to 20000 ms because the test starts a real child process and waits for its tool
  // listing.
  ASSERT_TRUE(wait_until([&] { return finished("mcp_new_status"); }, 20000));
  const std::string listed = status_text("mcp_new_status");
  EXPECT_NE(listed.find("echo"), std::string::npos) << listed;
  // The env value the server was started with must not appear in the status.
  EXPECT_EQ(listed.find("s3cr3t"), std::string::npos);

  // Adding writes the raw config at once, so stored() shows the server right after the click, and
  // on_save fires once.
  find<QPushButton>("mcp_new_add")->click();
  const ordered_json saved = stored()["mcp"]["servers"]["fake"];
  EXPECT_EQ(saved["command"], fake.command);
  EXPECT_EQ(saved["args"], ordered_json(fake.args));
  EXPECT_EQ(saved["env"]["FAKE_SECRET"], "s3cr3t-value-42");
  // A newly added server is stored enabled.
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saves_, 1);

  // Listed, with the value masked and the name shown.
  QCoreApplication::processEvents();
  // Once the posted events have run, the rebuilt list shows the server's own row and drops the
  // "mcp_none" placeholder.
  ASSERT_NE(find<QWidget>("mcp_server_fake"), nullptr);
  EXPECT_EQ(find<QLabel>("mcp_none"), nullptr);
  // Only the variable name stays readable; the value is replaced by a fixed run of asterisks.
  EXPECT_EQ(status_text("mcp_masked_fake"), "FAKE_SECRET=********");
  // findChildren does not filter by visibility, so hidden labels are checked for the secret too.
  for (auto* label : page_->findChildren<QLabel*>())
    EXPECT_EQ(ss(label->text()).find("s3cr3t"), std::string::npos) << ss(label->objectName());

  // The listed server's test.
  find<QPushButton>("mcp_test_fake")->click();
  // The listed server's button reports into its own status label, which is polled with the same
  // 20000 ms limit.
  ASSERT_TRUE(wait_until([&] { return finished("mcp_status_fake"); }, 20000));
  EXPECT_NE(status_text("mcp_status_fake").find("echo"), std::string::npos);

  // Unchecking writes the file at once; no save button is pressed before it is read.
  find<QCheckBox>("mcp_enabled_fake")->setChecked(false);
  EXPECT_EQ(stored()["mcp"]["servers"]["fake"]["enabled"], false);

  // The button opens a confirmation first; hidden dialogs with the same name may remain, so only a
  // visible one is taken, and the last visible one found wins.
  find<QPushButton>("mcp_remove_fake")->click();
  QDialog* confirm = nullptr;
  for (auto* d : page_->findChildren<QDialog*>("confirm_dialog"))
    if (d->isVisible()) confirm = d;
  ASSERT_NE(confirm, nullptr);
  confirm->findChild<QPushButton*>("dialog_delete")->click();
  // The row disappears asynchronously, so it is polled with wait_until's default timeout.
  ASSERT_TRUE(wait_until([&] { return find<QWidget>("mcp_server_fake") == nullptr; }));
  EXPECT_TRUE(stored()["mcp"]["servers"].empty());
  // Nothing in the whole flow reported through show_error.
  EXPECT_TRUE(errors_.empty());
}

TEST_F(McpPageTest, ABadCommandShowsAClearError) {
  open();
  mcp::ServerConfig missing;
  // A path inside the temporary home that is never created, so the command cannot start.
  missing.command = (home_.path() / "no-such-server").string();
  fill_stdio("broken", missing);
  find<QPushButton>("mcp_new_test")->click();
  ASSERT_TRUE(wait_until([&] { return finished("mcp_new_status"); }, 20000));
  const std::string shown = status_text("mcp_new_status");
  // Formatting test_failed with an empty error leaves only its fixed text, which serves as the
  // prefix every failure status must start with.
  const std::string prefix = t("settings_panel.mcp.test_failed", std::nullopt, {{"error", ""}});
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(shown.rfind(prefix, 0), 0u) << shown;
  // Longer than the prefix, so some error text was filled in.
  EXPECT_GT(shown.size(), prefix.size());

  // A server that exits at its start says why as well.
  const mcp::ServerConfig exits = quorvan::testing::fake_stdio_server("exit");
  // The same form is refilled; name, command and args all replace the broken server's values.
  fill_stdio("exits", exits);
  find<QPushButton>("mcp_new_test")->click();
  ASSERT_TRUE(wait_until([&] { return finished("mcp_new_status"); }, 20000));
  EXPECT_EQ(status_text("mcp_new_status").rfind(prefix, 0), 0u);
}

// The form's own checks, then the configuration's: nothing is written when
// either refuses, and a refused secret value is not logged.
TEST_F(McpPageTest, RefusedServersAreNotSaved) {
  // The ostream sink is added to the shared logger so every message written during the test lands
  // in log; it is removed again before the end so later tests do not write into this stream after
  // it goes out of scope.
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  get_logger()->sinks().push_back(sink);
  open();
  // The file's exact text before any add; each refused row must leave it unchanged byte for byte.
  const std::string before = read_text_file(config_->config_path());
  // Each row carries one fault and the status text that fault must produce.
  const struct {
    const char* name;
    bool http;
    const char* value;  // command or URL
    std::string expected;
  } rows[] = {
      {"", false, "python3", t("settings_panel.mcp.name_required")},
      {"has space", false, "python3", t("settings_panel.mcp.name_invalid")},
      {"files", false, "", t("settings_panel.mcp.command_required")},
      {"remote", true, "ftp://example.com", t("settings_panel.mcp.url_required")},
  };
  // The form is not cleared between rows, so each row sets the name, the transport and the field
  // that transport uses.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    find<QLineEdit>("mcp_new_name")->setText(row.name);
    auto* transport = find<QComboBox>("mcp_new_transport");
    // The combo entries carry "http" and "stdio" as item data, and findData selects by that value.
    transport->setCurrentIndex(transport->findData(row.http ? "http" : "stdio"));
    find<QLineEdit>(row.http ? "mcp_new_url" : "mcp_new_command")->setText(row.value);
    find<QPushButton>("mcp_new_add")->click();
    EXPECT_EQ(status_text("mcp_new_status"), row.expected);
    EXPECT_EQ(read_text_file(config_->config_path()), before);
  }
  // A look-alike that passes: a well-formed HTTP server with a header.
  find<QLineEdit>("mcp_new_name")->setText("remote");
  // The transport is still HTTP from the last refused row, so giving the name and a valid http URL
  // is enough.
  find<QLineEdit>("mcp_new_url")->setText("http://127.0.0.1:9/mcp");
  find<QToolButton>("mcp_new_headers_add")->click();
  find<QLineEdit>("mcp_new_headers_name_0")->setText("Authorization");
  find<QLineEdit>("mcp_new_headers_value_0")->setText("Bearer tok-987654");
  find<QPushButton>("mcp_new_add")->click();
  EXPECT_EQ(stored()["mcp"]["servers"]["remote"]["url"], "http://127.0.0.1:9/mcp");
  QCoreApplication::processEvents();
  // Headers are masked as "Name: ********", while env values earlier showed as "NAME=********".
  EXPECT_EQ(status_text("mcp_masked_remote"), "Authorization: ********");
  // Flushed before the sink is removed so buffered messages reach the stream.
  get_logger()->flush();
  std::erase(get_logger()->sinks(), sink);
  EXPECT_EQ(log.str().find("tok-987654"), std::string::npos) << log.str();
}

// Checks the form-to-JSON and snapshot-to-rows helpers directly, without any widgets.
TEST(McpServerFormTest, ObjectOfTheForm) {
  McpServerForm stdio;
  // The surrounding spaces are trimmed: " files " passes against the existing names {"other"} but
  // throws against {"files"}.
  stdio.name = " files ";
  stdio.command = "npx";
  // split_lines drops the empty line and the trailing "\r", leaving ["-y",
  // "@scope/server-filesystem", "/tmp/x"] as the expected dump shows.
  stdio.args = split_lines("-y\n\n@scope/server-filesystem\r\n/tmp/x\n");
  stdio.env = {{"TOKEN", "abc"}};
  // The second argument lists the names already taken; keys come out in the order command, args,
  // env, enabled.
  const ordered_json object = mcp_server_object(stdio, {"other"});
  EXPECT_EQ(object.dump(), R"({"command":"npx","args":["-y","@scope/server-filesystem","/tmp/x"],)"
                           R"("env":{"TOKEN":"abc"},"enabled":true})");
  EXPECT_THROW(mcp_server_object(stdio, {"files"}), std::invalid_argument);

  McpServerForm http;
  http.name = "remote";
  http.http = true;
  // With http set, the command is dropped and only url and enabled are written.
  http.command = "ignored for HTTP";
  http.url = "https://example.com/mcp";
  EXPECT_EQ(mcp_server_object(http, {}).dump(),
            R"({"url":"https://example.com/mcp","enabled":true})");

  // Rows of a snapshot: secrets masked, user information of URLs removed.
  const ordered_json snapshot = {
      {"mcp",
       {{"servers",
         {{"a", {{"url", "https://user:pw@example.com/mcp"}, {"headers", {{"X-Key", "v"}}}}},
          {"b", {{"command", "run"}, {"args", {"--x"}}, {"enabled", false}}}}}}}};
  // Rows follow the snapshot's order, "a" then "b".
  const auto rows = mcp_server_rows(snapshot);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].http);
  // The user:pw part is removed from the shown URL.
  EXPECT_EQ(rows[0].target, "https://example.com/mcp");
  EXPECT_EQ(rows[0].masked, std::vector<std::string>{"X-Key: ********"});
  EXPECT_FALSE(rows[1].enabled);
  // A stdio target is the command and its args joined by spaces.
  EXPECT_EQ(rows[1].target, "run --x");
}

}  // namespace
}  // namespace quorvan::gui
