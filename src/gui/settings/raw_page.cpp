// The raw category: the configuration file as editable JSON.
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <optional>

#include "config/config_manager.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/raw_save_check.hpp"
#include "gui/settings/settings_model.hpp"
#include "gui/settings/settings_pages.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/settings/settings_widgets.hpp"
#include "gui/widgets/session_dialogs.hpp"
#include "gui/widgets/ui_support.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

namespace {

// Shows `text` in the status label in `color`, at a fixed 12px size.
void set_status(QLabel* status, const std::string& text, const QString& color) {
  status->setText(qs(text));
  status->setStyleSheet(QString("font-size:12px;color:%1;").arg(color));
}

// Wraps an error text in the localised save-failed message.
std::string failed(const std::string& error) {
  return t("settings_panel.raw.save_failed", "保存失败: {error}", {{"error", error}});
}

// Writes `data` through the configuration's raw save and loads it; when the
// written file then cannot be loaded, the previous file is put back.
void write_raw(SettingsPanel& panel, const ordered_json& data,
               const std::optional<std::string>& previous, QLabel* status) {
  config::ConfigManager& config = panel.config();
  const auto path = config.config_path();
  // A refused raw save has not replaced the file, so there is nothing to restore.
  if (auto error = config.save_raw_config(data)) {
    set_status(status, failed(*error), error_color());
    return;
  }
  // Loading right after writing checks that the new file works; a failure here means the written
  // file is already on disk.
  try {
    config.load();
  } catch (const std::exception& e) {
    const std::string error = e.what();
    // The logged error goes through redact_secrets with the new data, so secret values quoted in a
    // parse or schema error are masked in the log.
    get_logger()->warn("[settings] the saved configuration does not load: {}",
                       redact_secrets(error, data));
    // Without the previous text, because the file could not be read before saving, there is
    // nothing to put back and the written file stays.
    if (previous) {
      try {
        // The old text is written back and reloaded; if that also fails, only a log entry records
        // it and the status still shows the first error.
        write_file_atomic(path, *previous);
        config.load();
      } catch (const std::exception& restore) {
        get_logger()->error("[settings] could not put the previous configuration back: {}",
                            restore.what());
      }
    }
    set_status(status, failed(error), error_color());
    return;
  }
  // The saved message gets the backup file's name as its parameter.
  set_status(status,
             t("settings_panel.raw.saved", "配置保存成功",
               {{"backup", config.backup_path().filename().string()}}),
             done_color());
  // The panel is notified only after the new file has loaded.
  panel.notify_saved();
}

// Saves the editor's text as the configuration file. Only a JSON object the
// configuration accepts is written; a save that would take profiles or keys
// away asks first and names them.
void save_raw(SettingsPanel& panel, QPlainTextEdit* editor, QLabel* status) {
  try {
    ordered_json data;
    try {
      // Parsing comes first: invalid JSON stops here with the parser's message, and nothing is
      // written.
      data = parse_json_text(ss(editor->toPlainText()), "config.json");
    } catch (const std::exception& e) {
      set_status(
          status,
          t("settings_panel.raw.json_error", "JSON 格式错误: {error}", {{"error", e.what()}}),
          error_color());
      return;
    }
    config::ConfigManager& config = panel.config();
    // The configuration's own check turns down an unacceptable object before the file is touched.
    if (auto error = config.check_raw_config(data)) {
      set_status(status, failed(*error), error_color());
      return;
    }
    std::optional<std::string> previous;
    ordered_json stored;
    // Reading and parsing share one try. If reading fails, previous stays empty. If only parsing
    // fails, previous keeps the text for a restore while stored becomes null.
    try {
      previous = read_text_file(config.config_path());
      stored = parse_json_text(*previous, "config.json");
    } catch (const std::exception&) {
      stored = nullptr;  // unreadable: nothing in it can be lost
    }
    // A null `stored` yields no losses, so an unreadable or invalid stored file is overwritten
    // without asking.
    const std::vector<std::string> losses = raw_save_losses(stored, data);
    if (losses.empty()) {
      write_raw(panel, data, previous, status);
      return;
    }
    // At most 12 losses are listed, e.g. 15 losses show 12 bullets followed by the more-losses
    // line with count 3.
    constexpr std::size_t shown = 12;
    std::string items;
    for (std::size_t i = 0; i < losses.size() && i < shown; ++i) items += "\n• " + losses[i];
    if (losses.size() > shown) {
      items += "\n" + t("settings_panel.raw.more_losses", "…",
                        {{"count", std::to_string(losses.size() - shown)}});
    }
    set_status(status, t("settings_panel.raw.confirm_pending", "等待确认…"), note_color());
    // The confirmation runs later, when the label or the panel may already be destroyed. A
    // QPointer becomes null when its object goes, so the callback checks both before writing.
    QPointer<QLabel> guard(status);
    QPointer<SettingsPanel> owner(&panel);
    // The dialog goes over the panel's dialog when there is one, otherwise over the editor's
    // window. The callback holds copies of data and previous, so it saves the text as it was when
    // Save was pressed.
    QDialog* dialog = open_confirm_dialog(
        panel.dialog() != nullptr ? static_cast<QWidget*>(panel.dialog()) : editor->window(),
        t("settings_panel.raw.confirm_title", "保存并删除？"),
        t("settings_panel.raw.confirm_text", "{items}",
          {{"items", items}, {"backup", config.backup_path().filename().string()}}),
        [owner, guard, data, previous] {
          if (!owner || !guard) return;
          guarded("raw save", [&] { write_raw(*owner, data, previous, guard); });
        });
    // The shared confirm dialog's button is found by its object name and relabelled as a save.
    if (auto* confirm = dialog->findChild<QPushButton*>("dialog_delete")) {
      confirm->setText(qs(t("settings_panel.raw.confirm_save", "保存")));
    }
    // Cancelling leaves the file as it is and replaces the pending status with not-saved.
    QObject::connect(dialog, &QDialog::rejected, status, [guard] {
      if (guard) set_status(guard, t("settings_panel.raw.not_saved", "未保存"), note_color());
    });
    panel.hold_open(dialog);
  } catch (const std::exception& e) {
    set_status(status, failed(e.what()), error_color());
  }
}

}  // namespace

QWidget* build_raw_page(SettingsPanel& panel, QWidget* parent) {
  // A unique_ptr owns the page until the end, so an exception thrown while building deletes it;
  // release hands the page to the caller.
  auto holder = std::make_unique<QWidget>(parent);
  QWidget* page = holder.get();
  page->setObjectName("raw_page");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* title = make_label(t("settings_panel.categories.raw"), 16, {}, page, true);
  column->addWidget(title);

  std::string path_text;
  std::string text;
  // A read failure puts the error text into the editor instead of the file. path_text stays empty
  // when the path itself could not be obtained.
  try {
    const auto path = panel.config().config_path();
    path_text = path.string();
    text = read_text_file(path);
  } catch (const std::exception& e) {
    text =
        t("settings_panel.raw.read_error", "Error reading config: {error}", {{"error", e.what()}});
  }
  auto* path_label =
      make_label(t("settings_panel.raw.path", "配置文件路径: {path}", {{"path", path_text}}), 11,
                 note_color(), page);
  path_label->setObjectName("raw_path");
  path_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(path_label);

  auto* editor = new QPlainTextEdit(qs(text), page);
  editor->setObjectName("raw_editor");
  QFont mono("monospace");
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(12);
  editor->setFont(mono);
  // The editor height follows the dialog: the 500 px default gives max(500-117, 200)-10 = 373, and
  // any dialog under 317 px gets the 190 floor.
  const int dialog_height = panel.dialog_height() > 0 ? panel.dialog_height() : 500;
  editor->setFixedHeight(std::max(dialog_height - 117, 200) - 10);
  column->addWidget(editor);

  auto* row = new QHBoxLayout();
  auto* reset = new QPushButton(qs(t("settings_panel.raw.reset", "重置")), page);
  reset->setObjectName("raw_reset");
  reset->setFlat(true);
  reset->setAutoDefault(false);
  auto* save = new QPushButton(qs(t("settings_panel.raw.save", "保存")), page);
  save->setObjectName("raw_save");
  save->setAutoDefault(false);
  style_button(save, ButtonKind::primary);
  auto* status = new QLabel(page);
  status->setObjectName("raw_status");
  status->setWordWrap(true);
  row->addWidget(reset);
  row->addWidget(save);
  row->addWidget(status, 1);
  column->addLayout(row);
  column->addStretch(1);

  // Both handlers use the panel as their context object, so the connections end when the panel is
  // destroyed.
  QObject::connect(save, &QPushButton::clicked, &panel,
                   [&panel, editor, status] { save_raw(panel, editor, status); });
  QObject::connect(reset, &QPushButton::clicked, &panel, [&panel, editor, status] {
    try {
      // Reset rereads the file from disk and discards unsaved edits; a failed read leaves the
      // editor's text as it was.
      editor->setPlainText(qs(read_text_file(panel.config().config_path())));
      set_status(status, t("settings_panel.raw.reset_done", "已重置为原始内容"), note_color());
    } catch (const std::exception& e) {
      set_status(status,
                 t("settings_panel.raw.reset_failed", "重置失败: {error}", {{"error", e.what()}}),
                 error_color());
    }
  });
  return holder.release();
}

}  // namespace quorvan::gui
