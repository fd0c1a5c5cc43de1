/*
 * Builds the modal settings dialog from a fresh snapshot of the pending configuration: a category
 * column on the left and the chosen category's page on the right, both rebuilt on refresh, on a
 * language change and on a theme change. Edits pass through store_values, which copies file-only
 * sections into a working copy of the pending configuration, refuses only the schema violations
 * the edit itself brings, sets the values and saves, putting the touched sections back when
 * setting or saving fails. The panel manages its own lifetime: dialogs registered through
 * hold_open and jobs counted in running_ keep it alive, and release_when_idle deletes it on a
 * later event-loop turn once neither remains.
 */
#include "gui/settings/settings_panel.hpp"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <iostream>

#include "config/config_manager.hpp"
#include "config/schema_validator.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/cache_flow.hpp"
#include "gui/settings/settings_model.hpp"
#include "gui/settings/settings_pages.hpp"
#include "gui/settings/settings_widgets.hpp"
#include "gui/settings/update_flow.hpp"
#include "gui/widgets/ui_support.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

namespace {

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The store accepts values its schema rejects (it only warns); the panel
// does not write them. Only a violation this change brings is reported: the
// touched sections are checked before and after.
std::optional<std::string> schema_problem(
    const ordered_json& schema, const ordered_json& pending,
    const std::vector<std::pair<std::string, ordered_json>>& values) {
  // Only the top-level sections named by the key paths are copied, each once, so the schema sees a
  // partial document; e.g. "llm.model" and "llm.temperature" copy "llm" a single time, and a
  // section missing from pending starts as an empty object.
  ordered_json before = ordered_json::object();
  for (const auto& [key_path, value] : values) {
    // A key path without a dot is its own section: find returns npos and substr takes the whole
    // string.
    const std::string section = key_path.substr(0, key_path.find('.'));
    if (!before.contains(section)) {
      before[section] = pending.contains(section) ? pending[section] : ordered_json::object();
    }
  }
  ordered_json after = before;
  for (const auto& [key_path, value] : values) assign_key_path(after, key_path, value);
  const auto violation = config::validate_against_schema(schema, after);
  if (!violation) return std::nullopt;
  // When the untouched sections already fail with the same message at the same path, that
  // violation predates this edit and the change is let through.
  const auto existing = config::validate_against_schema(schema, before);
  if (existing && existing->message == violation->message && existing->path == violation->path)
    return std::nullopt;
  return "Schema 验证失败: " + violation->message + " (路径: " + violation->path_text() + ")";
}

}  // namespace

SettingsPanel::SettingsPanel(SettingsPanelHost host, QObject* parent)
    : QObject(parent), host_(std::move(host)), stop_(std::make_shared<std::atomic<bool>>(false)) {
  // A hub handed in by the host is shared; otherwise the panel makes its own, and the destructor
  // detaches only that own one.
  workers_ = host_.workers ? host_.workers : std::make_shared<WorkerHub>(this);
  cache_flow_ = std::make_unique<CacheFlow>(*this, stop_);
  std::shared_ptr<UpdateService> service =
      host_.make_update_service ? host_.make_update_service() : nullptr;
  // Without a factory, or when it returns null, the flow gets the no-update service, so
  // update_flow_ is set in every case.
  update_flow_ = std::make_unique<UpdateFlow>(*this, service ? service : make_no_update_service());
  observe_language(this, [this](const std::string&) { on_language_changed(); });
  // Pages take the theme's colours as they are built: a new theme builds
  // the open page again.
  on_theme_change(this, [this, first = true](const ThemeColors&) mutable {
    if (!first && dialog_ && dialog_->isVisible()) refresh();
    first = false;
  });
}

SettingsPanel::~SettingsPanel() {
  // stop_ is shared with CacheFlow, so work it started can still see the stop flag after the panel
  // is gone.
  stop_->store(true);
  update_flow_->detach();
  if (!host_.workers) workers_->detach();
}

config::ConfigManager& SettingsPanel::config() const {
  // Callers such as store_values let this propagate; _set_config_value turns it into a save-failed
  // message.
  if (host_.config == nullptr) throw std::runtime_error("Config not loaded");
  return *host_.config;
}

void SettingsPanel::show_error(const std::string& message) const {
  if (host_.show_error) host_.show_error(message);
}

void SettingsPanel::show_snackbar(const std::string& message) const {
  if (host_.show_snackbar) host_.show_snackbar(message);
}

void SettingsPanel::notify_saved() const {
  if (!host_.on_save) return;
  // A throwing callback is only logged, so a save that succeeded is not reported as failed.
  try {
    host_.on_save();
  } catch (const std::exception& e) {
    std::cout << "[Settings] Save callback failed: " << e.what() << std::endl;
  }
}

// --- categories ----------------------------------------------------------------

std::vector<std::string> SettingsPanel::categories() {
  // Reset first, so without a loaded configuration the pages see an empty object rather than the
  // previous snapshot.
  snapshot_ = ordered_json::object();
  if (host_.config != nullptr && host_.config->is_loaded()) snapshot_ = host_.config->pending();
  std::vector<std::string> shown = shown_categories(flatten_settings(snapshot_));
  // The MCP servers have a page of their own, before the raw file.
  shown.insert(std::find(shown.begin(), shown.end(), "raw"), "mcp");
  return shown;
}

void SettingsPanel::select_category(const std::string& category) {
  category_ = category;
  refresh();
}

// --- saving ----------------------------------------------------------------------

std::optional<std::string> SettingsPanel::store_value(const std::string& key_path,
                                                      const ordered_json& value) {
  return store_values({{key_path, value}});
}

std::optional<std::string> SettingsPanel::store_values(
    const std::vector<std::pair<std::string, ordered_json>>& values) {
  // Called outside the try, so a missing configuration throws to the caller instead of becoming an
  // error text.
  config::ConfigManager& cfg = config();
  // The top-level sections touched, as they are now, to put back when the
  // file cannot be written.
  std::vector<std::pair<std::string, ordered_json>> before;
  try {
    // A copy: the file sections added below reach only this copy, for the schema check and for the
    // restore list.
    ordered_json pending = cfg.is_loaded() ? cfg.pending() : ordered_json::object();
    // Sections outside the typed model (such as `mcp`) live only in the
    // file: a value below one of them is checked within the file's section.
    std::optional<ordered_json> file;
    for (const auto& [key_path, value] : values) {
      const std::string section = key_path.substr(0, key_path.find('.'));
      if (pending.contains(section)) continue;
      // The file is read at most once, and only when some section is missing from pending; no user
      // file counts as an empty object.
      if (!file) file = cfg.user_config_exists() ? cfg.get_raw_config() : ordered_json::object();
      if (file->is_object() && file->contains(section)) pending[section] = (*file)[section];
    }
    // Records each touched section once, as it was before the edit; a section found neither in
    // pending nor in the file is not recorded and so not restored.
    for (const auto& [key_path, value] : values) {
      const std::string section = key_path.substr(0, key_path.find('.'));
      const bool known = std::any_of(before.begin(), before.end(),
                                     [&](const auto& entry) { return entry.first == section; });
      if (!known && pending.contains(section)) before.emplace_back(section, pending[section]);
    }
    // Checked before any set, so a refused edit leaves the configuration untouched.
    if (auto problem = schema_problem(cfg.load_schema(), pending, values)) return problem;
    // A value the configuration refuses leaves the previous one in force.
    for (const auto& [key_path, value] : values) cfg.set(key_path, value, false);
  } catch (const std::exception& e) {
    // A throw partway through the sets puts back every recorded section, so earlier values of the
    // same call are undone too.
    restore_sections(before);
    return std::string(e.what());
  }
  auto error = cfg.save();
  // Not written: the configuration in force stays the one on disk.
  if (error) restore_sections(before);
  return error;
}

void SettingsPanel::restore_sections(
    const std::vector<std::pair<std::string, ordered_json>>& sections) {
  // Each section is restored on its own; one failing is logged and the others are still put back.
  for (const auto& [section, value] : sections) {
    try {
      config().set(section, value, false);
    } catch (const std::exception& e) {
      get_logger()->error("[settings] could not restore '{}': {}", section, e.what());
    }
  }
}

bool SettingsPanel::_set_config_value(const std::string& key_path, const ordered_json& value) {
  std::optional<std::string> error;
  try {
    error = store_value(key_path, value);
  } catch (const std::exception& e) {
    // Exceptions from store_value, such as the missing-configuration one, take the same path as a
    // returned error.
    error = e.what();
  }
  if (error) {
    // For a secret key holding text, its value is masked in the log line; e.g. "llm.api_key" set
    // to "abc" logs "abc" inside the error as "********". Other values give an empty secret and
    // nothing is replaced.
    const std::string secret =
        is_secret_setting(key_path) && value.is_string() ? value.get<std::string>() : "";
    get_logger()->warn("[settings] saving {} failed: {}", key_path, redact(*error, secret));
    show_error(t("settings_panel.messages.save_failed", std::nullopt, {{"error", *error}}));
    return false;
  }
  get_logger()->info("[settings] saved {}", key_path);
  show_snackbar(t("settings_panel.messages.saved", std::nullopt, {{"key_path", key_path}}));
  notify_saved();
  return true;
}

// --- background work ----------------------------------------------------------

void SettingsPanel::run_in_background(std::function<void()> work, std::function<void()> done) {
  // Counted before the job starts, so release_when_idle cannot delete the panel while the job or
  // its result is pending.
  ++running_;
  QPointer<SettingsPanel> guard(this);
  auto hub = workers_;
  // The hub is captured by value so posting still works after the panel is gone; the QPointer then
  // reads null and done is skipped.
  hub->start([hub, guard, work = std::move(work), done = std::move(done)] {
    guarded("settings background work", work);
    hub->post([guard, done] {
      if (!guard) return;
      --guard->running_;
      guarded("settings background result", done);
      // The job just finished may have been the last thing keeping the panel alive.
      guard->release_when_idle();
    });
  });
}

SettingsPanel::Poster SettingsPanel::poster() {
  QPointer<SettingsPanel> guard(this);
  std::shared_ptr<WorkerHub> hub = workers_;
  // Unlike run_in_background, nothing is counted in running_, so posted functions do not keep the
  // panel alive.
  return [guard, hub](std::function<void()> fn) {
    hub->post([guard, fn = std::move(fn)] {
      if (guard) fn();
    });
  };
}

void SettingsPanel::hold_open(QDialog* dialog) {
  // Dialogs already destroyed are dropped before the new one is added.
  held_.erase(std::remove_if(held_.begin(), held_.end(), [](const auto& d) { return d.isNull(); }),
              held_.end());
  held_.emplace_back(dialog);
  // Both signals are watched, since a dialog may be destroyed without emitting finished.
  QObject::connect(dialog, &QDialog::finished, this, [this] { release_when_idle(); });
  QObject::connect(dialog, &QObject::destroyed, this, [this] { release_when_idle(); });
}

void SettingsPanel::release_when_idle() {
  // Checked once the event that closed a dialog has been handled.
  QTimer::singleShot(0, this, [this] {
    // releasing_ makes sure deleteLater is asked for once, even when several checks were queued.
    if (releasing_ || running_ > 0) return;
    for (const auto& dialog : held_) {
      if (dialog && dialog->isVisible()) return;
    }
    releasing_ = true;
    deleteLater();
  });
}

// --- opening and refreshing -----------------------------------------------------

void SettingsPanel::show(const std::string& default_category) {
  try {
    shown_ = categories();
    if (shown_.empty()) {
      show_error("No settings available");
      release_when_idle();
      return;
    }
    // A shown default wins; otherwise the current category stays if shown, else the first. E.g.
    // default "mcp" with {general, llm, mcp, raw} picks "mcp"; an unshown default keeps "general".
    if (!default_category.empty() && has(shown_, default_category)) {
      category_ = default_category;
    } else if (!has(shown_, category_)) {
      category_ = shown_.front();
    }

    const int page_width = host_.page != nullptr ? host_.page->width() : 0;
    const int page_height = host_.page != nullptr ? host_.page->height() : 0;
    // 80% of the page width capped at 900 and 70% of its height capped at 600, or 800 by 500
    // without a sized page; a 1000 by 800 page gives 800 by 560.
    const int width = page_width > 0 ? std::min(static_cast<int>(page_width * 0.8), 900) : 800;
    const int height = page_height > 0 ? std::min(static_cast<int>(page_height * 0.7), 600) : 500;
    dialog_height_ = height;

    auto* dialog = new QDialog(host_.page);
    dialog->setObjectName("settings_panel");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(qs(t("settings_panel.title", "设置")));
    dialog->setFixedSize(width, height);
    style_settings_dialog(dialog);
    auto* row = new QHBoxLayout(dialog);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Set before the column and the content are built, since both parent their widgets on dialog_
    // and content_host_.
    dialog_ = dialog;

    QWidget* left = build_left_column();
    auto* host = new QWidget(dialog);
    host->setObjectName("settings_content");
    host->setAttribute(Qt::WA_StyledBackground, true);
    auto* host_layout = new QVBoxLayout(host);
    host_layout->setContentsMargins(24, 20, 24, 20);
    content_host_ = host;

    QWidget* content = nullptr;
    try {
      content = build_content();
    } catch (const std::exception& e) {
      // A page that fails on first opening discards the whole dialog, before hold_open, so nothing
      // keeps the panel alive; refresh shows error content instead.
      dialog_ = nullptr;
      delete dialog;
      show_error(std::string("Error building settings: ") + e.what());
      release_when_idle();
      return;
    }
    host_layout->addWidget(content);
    content_ = content;

    QWidget* divider = make_divider(dialog, true);
    row->addWidget(left);
    row->addWidget(divider);
    row->addWidget(host, 1);
    // Registered before open, which returns at once for this window-modal dialog, so the panel
    // outlives this call.
    hold_open(dialog);
    dialog->open();
  } catch (const std::exception& e) {
    show_error(std::string("Failed to open settings: ") + e.what());
    release_when_idle();
  }
}

QWidget* SettingsPanel::build_left_column() {
  auto* left = new QWidget(dialog_);
  left->setObjectName("settings_categories");
  left->setAttribute(Qt::WA_StyledBackground, true);
  left->setFixedWidth(180);
  left->setAutoFillBackground(true);
  // The column fills its background from the palette's Window colour, so each theme change sets
  // that colour again.
  on_theme_change(left, [left](const ThemeColors& c) {
    QPalette shade = left->palette();
    shade.setColor(QPalette::Window, c.surface_alt);
    left->setPalette(shade);
  });
  auto* column = new QVBoxLayout(left);
  column->setContentsMargins(16, 20, 16, 20);
  column->setSpacing(0);
  QLabel* heading = make_label(t("settings_panel.title", "设置"), 16, {}, left, true);
  column->addWidget(heading);
  column->addSpacing(12);
  auto* buttons = new QVBoxLayout();
  buttons->setSpacing(4);
  column->addLayout(buttons);
  column->addStretch(1);
  left_column_ = left;
  category_buttons_ = buttons;

  fill_category_buttons();
  return left;
}

void SettingsPanel::fill_category_buttons() {
  for (const auto& name : shown_) {
    auto* button = new QPushButton(qs(t("settings_panel.categories." + name)), left_column_);
    button->setObjectName(qs("category_" + name));
    button->setCursor(Qt::PointingHandCursor);
    // Enter in a field must not switch the category.
    button->setAutoDefault(false);
    // Enter in a field must not switch the category.
    style_button(button, name == category_ ? ButtonKind::category_selected : ButtonKind::category);
    QObject::connect(button, &QPushButton::clicked, this, [this, name] { select_category(name); });
    category_buttons_->addWidget(button);
  }
}

QWidget* SettingsPanel::build_content() {
  if (category_ == "general") return build_general_page(*this, content_host_);
  if (category_ == "llm") return build_llm_page(*this, content_host_);
  if (category_ == "mcp") return build_mcp_page(*this, content_host_);
  if (category_ == "raw") return build_raw_page(*this, content_host_);
  // Both callers catch this: show closes the dialog, refresh shows the error content.
  throw std::runtime_error("unknown category '" + category_ + "'");
}

QWidget* SettingsPanel::build_error_content(const std::string& error) {
  auto* box = new QWidget(content_host_);
  box->setObjectName("settings_error");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(make_label("Error Loading Settings", 16, current_colors().danger.name(), box));
  auto* note = make_label(
      "An error occurred while building the settings view. Please check the logs for more "
      "details.",
      12, {}, box);
  note->setWordWrap(true);
  column->addWidget(note);
  auto* details = new QPlainTextEdit(qs(error), box);
  details->setObjectName("settings_error_text");
  details->setReadOnly(true);
  column->addWidget(details, 1);
  return box;
}

void SettingsPanel::replace_content(QWidget* content) {
  if (content_) {
    // The old fields must not save anything while they are taken down.
    for (auto* field : content_->findChildren<CommitLineEdit*>()) field->set_suspended(true);
    content_->hide();
    content_->deleteLater();
  }
  content_host_->layout()->addWidget(content);
  content_ = content;
}

void SettingsPanel::refresh() {
  if (!dialog_) return;
  try {
    shown_ = categories();
    // A category no longer shown falls back to the first; e.g. "llm" with no llm key paths becomes
    // "general".
    if (!has(shown_, category_) && !shown_.empty()) category_ = shown_.front();
    if (category_buttons_) {
      // takeAt(0) until null empties the layout; buttons are deleted later because this refresh
      // may run inside a category button's own clicked signal.
      while (QLayoutItem* item = category_buttons_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
          old->hide();
          old->deleteLater();
        }
        delete item;
      }
      fill_category_buttons();
    }
    // content_host_ is a QPointer and reads null once the dialog's widgets are destroyed.
    if (!content_host_) throw std::runtime_error("the content area is gone");
    QWidget* content = nullptr;
    try {
      content = build_content();
    } catch (const std::exception& e) {
      get_logger()->error("[settings] building '{}' failed: {}", category_, e.what());
      content = build_error_content(e.what());
    }
    replace_content(content);
  } catch (const std::exception& e) {
    show_error(std::string("Failed to refresh settings: ") + e.what());
  }
}

void SettingsPanel::on_language_changed() {
  if (dialog_ && dialog_->isVisible()) refresh();
}

// --- adding a profile -------------------------------------------------------------

void SettingsPanel::_show_add_profile_dialog() {
  try {
    // Over the panel's dialog when it is on screen, else over the host page, as when the model
    // selector opens it alone.
    QWidget* parent = dialog_ && dialog_->isVisible() ? static_cast<QWidget*>(dialog_) : host_.page;
    QDialog* dialog = build_add_profile_dialog(*this, parent);
    add_dialog_ = dialog;
    hold_open(dialog);
    dialog->open();
  } catch (const std::exception& e) {
    show_error(t("settings_panel.add_failed", std::nullopt, {{"error", e.what()}}));
    // A panel made only for this dialog still deletes itself when building fails.
    release_when_idle();
  }
}

}  // namespace quorvan::gui
