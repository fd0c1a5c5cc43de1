/*
 * Shows the skills and workspace folders with their sizes and clears them on request. Both paths
 * are resolved once, from the panel's host or the PathManager defaults, before any method uses
 * them. measure and clear give the file work to panel.run_in_background with copied paths and a
 * shared result, then apply that result in the completion callback. Title labels are held as
 * QPointer, so a late result updates the current label after a rebuild, or nothing once it is
 * gone. The shared stop flag lets a running measurement end early.
 */
#include "gui/settings/cache_flow.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <optional>

#include "gui/i18n/i18n.hpp"
#include "gui/settings/folder_tools.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/settings/settings_widgets.hpp"
#include "gui/widgets/ui_support.hpp"
#include "util/logger.hpp"
#include "util/paths.hpp"

namespace quorvan::gui {

namespace fs = std::filesystem;

// Index 0 is always Skills and 1 Workspace; confirm_clear and clear use the same indexes.
CacheFlow::CacheFlow(SettingsPanel& panel, std::shared_ptr<std::atomic<bool>> stop)
    : panel_(panel), stop_(std::move(stop)) {
  entries_[0].name = "Skills";
  entries_[0].title_key = "settings_panel.skills_directory";
  entries_[1].name = "Workspace";
  entries_[1].title_key = "settings_panel.workspace_directory";
}

void CacheFlow::resolve_paths() {
  // Resolved once; later changes to the host's folders are not picked up.
  if (resolved_) return;
  const auto& host = panel_.host();
  entries_[0].path = host.skills_dir.empty() ? PathManager::get_skills_dir() : host.skills_dir;
  entries_[1].path =
      host.workspace_dir.empty() ? PathManager::get_workspace_dir() : host.workspace_dir;
  resolved_ = true;
}

// Shows the size in brackets, "..." until a measurement has arrived, and does nothing once the
// label is gone.
void CacheFlow::show_title(const Entry& entry) const {
  if (!entry.title) return;
  const std::string size = entry.size.empty() ? "..." : entry.size;
  entry.title->setText(qs(t(entry.title_key) + " (" + size + ")"));
}

QWidget* CacheFlow::build_section(QWidget* parent) {
  resolve_paths();
  auto* box = new SectionBox(parent);
  for (int index = 0; index < 2; ++index) {
    Entry& entry = entries_[index];
    auto* row = new QWidget(box);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = make_label("", 13, current_colors().text.name(), row);
    title->setObjectName(qs("cache_title_" + entry.name));
    // Kept so measure results and show_title reach this label.
    entry.title = title;
    show_title(entry);
    auto* path = make_label("", 11, current_colors().text_dim.name(), row);
    path->setObjectName(qs("cache_path_" + entry.name));
    path->setToolTip(qs(entry.path.string()));
    path->setMinimumWidth(0);
    // The ignored horizontal size policy and middle elision at 380 pixels keep a long path from
    // widening the row; the tooltip keeps the full path.
    path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    const QString full = qs(entry.path.string());
    path->setText(path->fontMetrics().elidedText(full, Qt::ElideMiddle, 380));
    texts->addWidget(title);
    texts->addWidget(path);
    line->addLayout(texts, 1);
    auto* remove = new QToolButton(row);
    remove->setObjectName(qs("cache_clear_" + entry.name));
    remove->setIcon(trash_icon(current_colors().danger));
    remove->setAutoRaise(true);
    remove->setToolTip(qs(t("settings_panel.clear_cache")));
    // The panel is the connection's context, so the click handler goes away with the panel; each
    // row captures its own index.
    QObject::connect(remove, &QToolButton::clicked, &panel_,
                     [this, index] { confirm_clear(index); });
    line->addWidget(remove);
    box->add_widget(row);
  }
  // Only the first build measures; later builds show the size text already stored.
  if (entries_[0].size.empty() && !measuring_) measure();
  return make_section(t("settings_panel.cache_management"), box, parent);
}

void CacheFlow::measure() {
  resolve_paths();
  // A request during a measurement is remembered and runs once afterwards, so several requests
  // collapse into that one rerun.
  if (measuring_) {
    measure_again_ = true;
    return;
  }
  measuring_ = true;
  // Shared by both callbacks; a slot stays empty when measure_folder stopped early, and that entry
  // keeps its old size.
  auto results = std::make_shared<std::array<std::optional<FolderSize>, 2>>();
  // The worker gets copies of the paths and never touches entries_.
  const std::array<fs::path, 2> paths{entries_[0].path, entries_[1].path};
  auto stop = stop_;
  panel_.run_in_background(
      [results, paths, stop] {
        for (int i = 0; i < 2; ++i) (*results)[i] = measure_folder(paths[i], stop.get());
      },
      [this, results] {
        measuring_ = false;
        for (int i = 0; i < 2; ++i) {
          const auto& result = (*results)[i];
          if (!result) continue;
          // A failed measurement is logged, and its "Unknown" text is still shown.
          if (!result->error.empty()) {
            get_logger()->error("[settings] measuring {} failed: {}", entries_[i].path.string(),
                                result->error);
          }
          entries_[i].size = result->text;
          show_title(entries_[i]);
        }
        if (measure_again_) {
          measure_again_ = false;
          measure();
        }
      });
}

void CacheFlow::confirm_clear(int index) {
  resolve_paths();
  const Entry& entry = entries_.at(index);
  // The confirmation attaches to the settings dialog when there is one, otherwise to the host
  // page.
  QWidget* parent =
      panel_.dialog() != nullptr ? static_cast<QWidget*>(panel_.dialog()) : panel_.host().page;
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("clear_cache_dialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(qs(t("settings_panel.confirm_clear_cache")));
  style_settings_dialog(dialog);
  auto* column = new QVBoxLayout(dialog);
  auto* title = make_label(t("settings_panel.confirm_clear_cache"), 16, {}, dialog, true);
  column->addWidget(title);
  auto* text = make_label(t("settings_panel.confirm_clear_cache_message", std::nullopt,
                            {{"name", entry.name}, {"path", entry.path.string()}}),
                          13, {}, dialog);
  text->setWordWrap(true);
  column->addWidget(text);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(qs(t("settings_panel.cancel")), dialog);
  cancel->setObjectName("clear_cancel");
  auto* confirm = new QPushButton(qs(t("settings_panel.confirm")), dialog);
  confirm->setObjectName("clear_confirm");
  style_button(confirm, ButtonKind::danger);
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  column->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(confirm, &QPushButton::clicked, dialog, [this, dialog, index] {
    // The confirmation closes before the clearing starts.
    dialog->accept();
    clear(index);
  });
  panel_.hold_open(dialog);
  dialog->open();
}

void CacheFlow::clear(int index) {
  resolve_paths();
  const Entry& entry = entries_.at(index);
  // Starts as failed with no message until the worker writes the real result.
  auto result = std::make_shared<ClearResult>(ClearResult{ClearOutcome::failed, {}});
  const fs::path path = entry.path;
  const std::string name = entry.name;
  panel_.run_in_background(
      [result, path] { *result = clear_folder(path); },
      [this, result, path, name] {
        switch (result->outcome) {
          case ClearOutcome::cleared:
            get_logger()->info("[settings] cleared {}", path.string());
            panel_.show_snackbar(t("settings_panel.cache_cleared", std::nullopt, {{"name", name}}));
            // Only a successful clear measures again; a missing folder or a failure leaves the
            // sizes as they were.
            measure();
            break;
          case ClearOutcome::missing:
            panel_.show_error(t("settings_panel.cache_not_found", std::nullopt, {{"name", name}}));
            break;
          case ClearOutcome::failed:
            get_logger()->error("[settings] clearing {} failed: {}", path.string(), result->error);
            panel_.show_error(t("settings_panel.cache_clear_failed", std::nullopt,
                                {{"name", name}, {"error", result->error}}));
            break;
        }
      });
}

}  // namespace quorvan::gui
