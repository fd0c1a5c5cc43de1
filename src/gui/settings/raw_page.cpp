// The raw category: the configuration file as editable JSON.
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <optional>

#include "config/config_manager.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/settings_model.hpp"
#include "gui/settings/settings_pages.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/settings/settings_widgets.hpp"
#include "gui/widgets/ui_support.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

namespace {

const QString RED = "#f44336";
const QString GREEN = "#4caf50";
const QString GREY = "#9e9e9e";

void set_status(QLabel* status, const std::string& text, const QString& color) {
  status->setText(qs(text));
  status->setStyleSheet(QString("font-size:12px;color:%1;").arg(color));
}

// Saves the editor's text as the configuration file. The file is written
// only when the text is a JSON object the schema accepts; when the written
// file then cannot be loaded, the previous file is put back.
void save_raw(SettingsPanel& panel, QPlainTextEdit* editor, QLabel* status) {
  try {
    ordered_json data;
    try {
      data = parse_json_text(ss(editor->toPlainText()), "config.json");
    } catch (const std::exception& e) {
      set_status(status, std::string("JSON 格式错误: ") + e.what(), RED);
      return;
    }
    config::ConfigManager& config = panel.config();
    const auto path = config.config_path();
    std::optional<std::string> previous;
    try {
      previous = read_text_file(path);
    } catch (const std::exception&) {
      previous.reset();
    }
    if (auto error = config.save_raw_config(data)) {
      set_status(status, "保存失败: " + *error, RED);
      return;
    }
    try {
      config.load();
    } catch (const std::exception& e) {
      const std::string error = e.what();
      get_logger()->warn("[settings] the saved configuration does not load: {}",
                         redact_secrets(error, data));
      if (previous) {
        try {
          write_file_atomic(path, *previous);
          config.load();
        } catch (const std::exception& restore) {
          get_logger()->error("[settings] could not put the previous configuration back: {}",
                              restore.what());
        }
      }
      set_status(status, "保存失败: " + error, RED);
      return;
    }
    set_status(status, "配置保存成功", GREEN);
    panel.notify_saved();
  } catch (const std::exception& e) {
    set_status(status, std::string("保存失败: ") + e.what(), RED);
  }
}

}  // namespace

QWidget* build_raw_page(SettingsPanel& panel, QWidget* parent) {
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
  try {
    const auto path = panel.config().config_path();
    path_text = path.string();
    text = read_text_file(path);
  } catch (const std::exception& e) {
    text = std::string("Error reading config: ") + e.what();
  }
  auto* path_label = make_label("配置文件路径: " + path_text, 11, GREY, page);
  path_label->setObjectName("raw_path");
  path_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(path_label);

  auto* editor = new QPlainTextEdit(qs(text), page);
  editor->setObjectName("raw_editor");
  QFont mono("monospace");
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(12);
  editor->setFont(mono);
  const int dialog_height = panel.dialog_height() > 0 ? panel.dialog_height() : 500;
  editor->setFixedHeight(std::max(dialog_height - 117, 200) - 10);
  column->addWidget(editor);

  auto* row = new QHBoxLayout();
  auto* reset = new QPushButton(QString::fromUtf8("重置"), page);
  reset->setObjectName("raw_reset");
  reset->setFlat(true);
  reset->setAutoDefault(false);
  auto* save = new QPushButton(QString::fromUtf8("保存"), page);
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

  QObject::connect(save, &QPushButton::clicked, &panel,
                   [&panel, editor, status] { save_raw(panel, editor, status); });
  QObject::connect(reset, &QPushButton::clicked, &panel, [&panel, editor, status] {
    try {
      editor->setPlainText(qs(read_text_file(panel.config().config_path())));
      set_status(status, "已重置为原始内容", GREY);
    } catch (const std::exception& e) {
      set_status(status, std::string("重置失败: ") + e.what(), RED);
    }
  });
  return holder.release();
}

}  // namespace quorvan::gui
