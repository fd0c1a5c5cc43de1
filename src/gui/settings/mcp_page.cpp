// The MCP category: the configured servers (enable, test, remove) and a form
// that adds one (a program on standard streams, or a streamable-HTTP URL).
// Values of environment variables and headers are entered in password
// fields and listed masked; nothing of them is logged.
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "config/config_manager.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/mcp_servers.hpp"
#include "gui/settings/settings_pages.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/settings/settings_widgets.hpp"
#include "gui/widgets/session_dialogs.hpp"
#include "gui/widgets/ui_support.hpp"
#include "mcp/mcp_error.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace quorvan::gui {

namespace {

// A field under its small caption, in a column of the add-server form.
void add_labelled(QVBoxLayout* column, const std::string& caption, QWidget* field) {
  // The caption is parented to the field's parent, so the field must already have one; every field
  // here is created with its group widget as parent.
  column->addWidget(make_label(caption, 12, {}, field->parentWidget()));
  column->addWidget(field);
}

// Name and value pairs (environment variables or headers): a name field and
// a password field per pair, and a button that adds a pair.
class PairRows : public QWidget {
 public:
  // The prefix becomes this widget's object name and the stem of every child name. At first the
  // layout holds only the "+" button, and pairs are inserted above it.
  PairRows(const QString& prefix, const std::string& name_hint, QWidget* parent)
      : QWidget(parent), prefix_(prefix), name_hint_(name_hint) {
    setObjectName(prefix);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(4);
    auto* add = new QToolButton(this);
    add->setObjectName(prefix + "_add");
    add->setText("+");
    add->setToolTip(qs(t("settings_panel.mcp.add_pair", "Add one")));
    // The returned fields are not needed for a click, so they are discarded.
    QObject::connect(add, &QToolButton::clicked, this, [this] { add_pair(); });
    column_->addWidget(add, 0, Qt::AlignLeft);
  }

  // Adds an empty pair and returns its two fields.
  std::pair<QLineEdit*, QLineEdit*> add_pair() {
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    // The number of existing pairs, so the first pair's fields are named, for example,
    // mcp_new_env_name_0 and mcp_new_env_value_0.
    const QString index = QString::number(pairs_.size());
    auto* name = new QLineEdit(row);
    name->setObjectName(prefix_ + "_name_" + index);
    name->setPlaceholderText(qs(name_hint_));
    auto* secret = new SecretField(row);
    secret->field()->setObjectName(prefix_ + "_value_" + index);
    secret->field()->setPlaceholderText(qs(t("settings_panel.mcp.value", "Value")));
    line->addWidget(name, 1);
    line->addWidget(secret, 2);
    // Inserted just before the last item, the "+" button, which therefore stays at the bottom.
    // With two rows present, count() is 3 and the new row goes to position 2.
    column_->insertWidget(column_->count() - 1, row);
    row->show();  // the page is on screen already
    pairs_.emplace_back(name, secret->field());
    return pairs_.back();
  }

  // The pairs with a name or a value.
  std::map<std::string, std::string> values() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : pairs_) {
      // Names are trimmed but values are kept exactly as typed. A row with only a value is kept
      // under the name "".
      if (name->text().trimmed().isEmpty() && value->text().isEmpty()) continue;
      // Two rows with the same trimmed name keep the later row's value, and the map orders the
      // pairs by name.
      out[ss(name->text().trimmed())] = ss(value->text());
    }
    return out;
  }

 private:
  QString prefix_;
  std::string name_hint_;
  QVBoxLayout* column_;
  std::vector<std::pair<QLineEdit*, QLineEdit*>> pairs_;
};

QPushButton* small_button(const std::string& text, const QString& name, ButtonKind kind,
                          QWidget* parent) {
  auto* button = new QPushButton(qs(text), parent);
  button->setObjectName(name);
  // Keeps the button from becoming a dialog's default when focused, so Enter in a form field does
  // not press it.
  button->setAutoDefault(false);
  button->setCursor(Qt::PointingHandCursor);
  style_button(button, kind);
  return button;
}

// Runs the connection test of `config` off the UI thread and shows the
// outcome in `status` (which may be gone by then).
void start_test(SettingsPanel& panel, mcp::ServerConfig config, QLabel* status) {
  // The row can be destroyed before the background test finishes; the completion checks this
  // pointer first.
  QPointer<QLabel> label(status);
  status->setText(qs(t("settings_panel.mcp.testing", "Starting the server…")));
  set_label_color(status, current_colors().text_dim.name());
  status->show();
  // Cap the wait: a test should answer while the user looks at it.
  config.timeout_sec = std::min(config.timeout_sec, 30);
  // Shared by the two functions: `first` is the success flag and `second` is the tools summary or
  // the error text. The background function fills it and the completion function shows it.
  auto outcome = std::make_shared<std::pair<bool, std::string>>();
  panel.run_in_background(
      [config, outcome] {
        try {
          outcome->second = mcp_tools_summary(test_mcp_server(config));
          outcome->first = true;
        } catch (const std::exception& e) {
          // The client's messages carry no environment or header values;
          // remove them once more in case a server echoed one.
          outcome->second = mcp::scrub(e.what(), config.secret_values());
        }
      },
      [label, outcome] {
        // A label that is gone drops the result silently.
        if (!label) return;
        const ThemeColors& c = current_colors();
        if (outcome->first) {
          label->setText(qs(outcome->second));
          set_label_color(label, c.success.name());
        } else {
          label->setText(
              qs(t("settings_panel.mcp.test_failed", std::nullopt, {{"error", outcome->second}})));
          set_label_color(label, c.danger.name());
        }
      });
}

QWidget* build_server_row(SettingsPanel& panel, const McpServerRow& server,
                          const std::vector<McpServerRow>& all, QWidget* parent) {
  // The server name suffixes every object name in the row, so each control can be found per
  // server.
  const QString id = qs(server.name);
  auto* row = new QWidget(parent);
  row->setObjectName("mcp_server_" + id);
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* top = new QHBoxLayout();
  auto* title =
      make_label(server.name + (server.http ? "  (HTTP)" : "  (stdio)"), 13, {}, row, true);
  top->addWidget(title, 1);
  auto* enabled = new QCheckBox(qs(t("settings_panel.mcp.enabled", "Enabled")), row);
  enabled->setObjectName("mcp_enabled_" + id);
  enabled->setChecked(server.enabled);
  // Each toggle writes straight to that server's enabled key, with the name captured by value.
  QObject::connect(enabled, &QCheckBox::toggled, &panel, [&panel, name = server.name](bool on) {
    panel._set_config_value("mcp.servers." + name + ".enabled", on);
  });
  top->addWidget(enabled);
  auto* test =
      small_button(t("settings_panel.mcp.test", "Test"), "mcp_test_" + id, ButtonKind::link, row);
  top->addWidget(test);
  auto* remove = small_button(t("settings_panel.mcp.remove", "Remove"), "mcp_remove_" + id,
                              ButtonKind::link, row);
  top->addWidget(remove);
  column->addLayout(top);

  auto* target = make_label(server.target, 11, current_colors().text_dim.name(), row);
  target->setObjectName("mcp_target_" + id);
  target->setWordWrap(true);
  column->addWidget(target);
  if (!server.masked.empty()) {
    std::string shown;
    // Joins the masked lines with newlines: lines a and b become "a\nb".
    for (const auto& line : server.masked) shown += (shown.empty() ? "" : "\n") + line;
    auto* masked = make_label(shown, 11, current_colors().text_dim.name(), row);
    masked->setObjectName("mcp_masked_" + id);
    column->addWidget(masked);
  }
  auto* status = make_label("", 12, {}, row);
  status->setObjectName("mcp_status_" + id);
  status->setWordWrap(true);
  status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Hidden until a test shows a status.
  status->hide();
  column->addWidget(status);

  QObject::connect(test, &QPushButton::clicked, row, [&panel, server, status] {
    try {
      // server_from_json can throw for a stored entry it rejects. The message then goes to this
      // row's status instead of a test being started.
      start_test(panel, mcp::server_from_json(server.name, server.object), status);
    } catch (const std::exception& e) {
      status->setText(qs(t("settings_panel.mcp.test_failed", std::nullopt, {{"error", e.what()}})));
      set_label_color(status, current_colors().danger.name());
      status->show();
    }
  });
  QObject::connect(remove, &QPushButton::clicked, row, [&panel, server, all] {
    open_confirm_dialog(panel.dialog(), t("settings_panel.mcp.remove_title", "Remove the server?"),
                        t("settings_panel.mcp.remove_text", std::nullopt, {{"name", server.name}}),
                        [&panel, name = server.name, all] {
                          // The whole servers object is rewritten from `all`, the list as it was
                          // when the page was built, minus this name. The page refreshes only
                          // after a successful save.
                          ordered_json servers = ordered_json::object();
                          for (const auto& other : all)
                            if (other.name != name) servers[other.name] = other.object;
                          if (panel._set_config_value("mcp.servers", servers)) panel.refresh();
                        });
  });
  return row;
}

// The add form; `taken` are the names in use.
SectionBox* build_add_form(SettingsPanel& panel, const std::vector<std::string>& taken,
                           QWidget* parent) {
  auto* box = new SectionBox(parent);
  auto* name = new QLineEdit(box);
  name->setObjectName("mcp_new_name");
  name->setPlaceholderText("files");
  box->add_row(t("settings_panel.mcp.name", "Name"), name);

  auto* transport = new QComboBox(box);
  transport->setObjectName("mcp_new_transport");
  transport->addItem(qs(t("settings_panel.mcp.stdio", "Program (stdio)")), "stdio");
  transport->addItem(qs(t("settings_panel.mcp.http", "Streamable HTTP")), "http");
  box->add_row(t("settings_panel.mcp.transport", "Connection"), transport);

  // The program's fields.
  auto* program = new QWidget(box);
  auto* program_column = new QVBoxLayout(program);
  program_column->setContentsMargins(0, 0, 0, 0);
  auto* command = new QLineEdit(program);
  command->setObjectName("mcp_new_command");
  command->setPlaceholderText("npx");
  add_labelled(program_column, t("settings_panel.mcp.command", "Command"), command);
  auto* args = new QPlainTextEdit(program);
  args->setObjectName("mcp_new_args");
  args->setPlaceholderText(qs(t("settings_panel.mcp.args_hint", "One argument per line")));
  args->setFixedHeight(64);
  add_labelled(program_column, t("settings_panel.mcp.args", "Arguments"), args);
  auto* env = new PairRows("mcp_new_env", "NAME", program);
  add_labelled(program_column, t("settings_panel.mcp.env", "Environment variables"), env);
  auto* cwd = new QLineEdit(program);
  cwd->setObjectName("mcp_new_cwd");
  add_labelled(program_column, t("settings_panel.mcp.cwd", "Working folder (optional)"), cwd);
  box->add_widget(program);

  // The HTTP server's fields.
  auto* remote = new QWidget(box);
  auto* remote_column = new QVBoxLayout(remote);
  remote_column->setContentsMargins(0, 0, 0, 0);
  auto* url = new QLineEdit(remote);
  url->setObjectName("mcp_new_url");
  url->setPlaceholderText("http://127.0.0.1:3001/mcp");
  add_labelled(remote_column, "URL", url);
  auto* headers = new PairRows("mcp_new_headers", "Authorization", remote);
  add_labelled(remote_column, t("settings_panel.mcp.headers", "Headers"), headers);
  box->add_widget(remote);
  // Hidden because the stdio entry comes first and is therefore the combo's starting choice.
  remote->hide();
  QObject::connect(transport, &QComboBox::currentIndexChanged, box,
                   [transport, program, remote](int) {
                     // Only visibility changes. Both groups keep their text, and read_form reads
                     // every field, with form.http marking the chosen transport.
                     const bool http = transport->currentData().toString() == "http";
                     program->setVisible(!http);
                     remote->setVisible(http);
                   });

  auto* actions = new QWidget(box);
  auto* line = new QHBoxLayout(actions);
  line->setContentsMargins(0, 0, 0, 0);
  auto* status = make_label("", 12, {}, actions);
  status->setObjectName("mcp_new_status");
  status->setWordWrap(true);
  status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  line->addWidget(status, 1);
  auto* test =
      small_button(t("settings_panel.mcp.test", "Test"), "mcp_new_test", ButtonKind::link, actions);
  auto* add = small_button(t("settings_panel.mcp.add", "Add server"), "mcp_new_add",
                           ButtonKind::primary, actions);
  line->addWidget(test);
  line->addWidget(add);
  box->add_widget(actions);

  // The form's object; on a problem the status says it and null is returned.
  auto read_form = [=]() -> ordered_json {
    McpServerForm form;
    form.name = ss(name->text());
    form.http = transport->currentData().toString() == "http";
    form.command = ss(command->text());
    // One argument per line of the text box.
    form.args = split_lines(ss(args->toPlainText()));
    form.env = env->values();
    form.cwd = ss(cwd->text());
    form.url = ss(url->text());
    form.headers = headers->values();
    try {
      return mcp_server_object(form, taken);
    } catch (const std::invalid_argument& e) {
      status->setText(qs(e.what()));
      set_label_color(status, current_colors().danger.name());
      return nullptr;
    }
  };
  QObject::connect(test, &QPushButton::clicked, box, [&panel, read_form, name, status] {
    const ordered_json object = read_form();
    if (object.is_null()) return;
    try {
      // The name is stripped of whitespace for the test, as for the save, so "  files " is tested
      // as "files".
      start_test(panel, mcp::server_from_json(strip_whitespace(ss(name->text())), object), status);
    } catch (const std::exception& e) {
      status->setText(qs(t("settings_panel.mcp.test_failed", std::nullopt, {{"error", e.what()}})));
      set_label_color(status, current_colors().danger.name());
    }
  });
  QObject::connect(add, &QPushButton::clicked, box, [&panel, read_form, name, status] {
    const ordered_json object = read_form();
    if (object.is_null()) return;
    const std::string server = strip_whitespace(ss(name->text()));
    // Through the configuration's checks, as every other value of the panel.
    if (auto error = panel.store_value("mcp.servers." + server, object)) {
      // Every env and header value of the new entry is collected, so scrub can remove any of them
      // from the error before it is logged or shown.
      std::vector<std::string> secrets;
      for (const char* section : {"env", "headers"})
        if (object.contains(section))
          for (const auto& [key, value] : object[section].items())
            secrets.push_back(value.get<std::string>());
      const std::string shown = mcp::scrub(*error, secrets);
      get_logger()->warn("[settings] adding MCP server {} failed: {}", server, shown);
      status->setText(
          qs(t("settings_panel.messages.save_failed", std::nullopt, {{"error", shown}})));
      set_label_color(status, current_colors().danger.name());
      return;
    }
    // Logs the name only; no env or header value reaches the log here.
    get_logger()->info("[settings] added MCP server {}", server);
    panel.show_snackbar(
        t("settings_panel.messages.saved", std::nullopt, {{"key_path", "mcp.servers." + server}}));
    // Runs only after store_value reported no error, followed by a refresh so the new server's row
    // appears.
    panel.notify_saved();
    panel.refresh();
  });
  return box;
}

}  // namespace

QWidget* build_mcp_page(SettingsPanel& panel, QWidget* parent) {
  auto scroll = std::make_unique<QScrollArea>(parent);
  scroll->setObjectName("mcp_page");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* column_widget = new QWidget();
  scroll->setWidget(column_widget);
  auto* column = new QVBoxLayout(column_widget);
  column->setContentsMargins(0, 0, 8, 0);
  column->setSpacing(12);

  // The servers live in a section of the file outside the typed model.
  ordered_json file = ordered_json::object();
  // Without a user config file the raw config is not read, and the list starts empty.
  if (panel.config().user_config_exists()) file = panel.config().get_raw_config();
  const std::vector<McpServerRow> servers = mcp_server_rows(file);
  std::vector<std::string> taken;
  auto* list = new SectionBox(column_widget);
  for (const auto& server : servers) {
    // `taken` gathers every listed name, and the add form receives it.
    taken.push_back(server.name);
    list->add_widget(build_server_row(panel, server, servers, list));
  }
  // With no servers, the section shows this hint instead of staying blank.
  if (servers.empty()) {
    auto* none = make_label(t("settings_panel.mcp.none", "No MCP servers yet: add one below."), 13,
                            current_colors().text_dim.name(), list);
    none->setObjectName("mcp_none");
    list->add_widget(none);
  }
  column->addWidget(
      make_section(t("settings_panel.mcp.servers", "MCP servers"), list, column_widget));
  column->addWidget(make_section(t("settings_panel.mcp.add_title", "Add a server"),
                                 build_add_form(panel, taken, column_widget), column_widget));
  column->addStretch(1);
  // Ownership passes to the caller.
  return scroll.release();
}

}  // namespace quorvan::gui
