/*
 * Builds the update dialogs from translated text. The progress dialog keeps its bar and its size
 * line and updates them from each progress report passed to show_progress. The confirmation dialog
 * deletes itself when closed and runs on_install only on the install button. The installing dialog
 * has no buttons, so whoever shows it must also close it.
 */
#include "gui/widgets/update_dialogs.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/spinner.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {
namespace {

// Bytes per megabyte, 1024 x 1024.
constexpr double MB = 1048576.0;

std::string one_decimal(double value) {
  char text[64];
  // Rounds to one decimal place following printf rules.
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

QLabel* title_label(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(qs(text), parent);
  label->setStyleSheet("font-size:16px;font-weight:600;");
  return label;
}

}  // namespace

std::string download_progress_text(const update::DownloadProgress& progress) {
  // For example, downloaded 1572864 and total_size 10485760 give "1.5 MB / 10.0 MB"; a speed of
  // 838861 adds " (0.8 MB/s)".
  std::string text = one_decimal(static_cast<double>(progress.downloaded) / MB) + " MB / " +
                     one_decimal(static_cast<double>(progress.total_size) / MB) + " MB";
  // A speed of zero or below leaves out the speed part entirely.
  if (progress.speed > 0) text += " (" + one_decimal(progress.speed / MB) + " MB/s)";
  return text;
}

UpdateProgressDialog::UpdateProgressDialog(QWidget* parent, std::function<void()> on_cancel)
    : QDialog(parent) {
  setObjectName("update_progress_dialog");
  setWindowTitle(qs(t("update.downloading")));
  auto* column = new QVBoxLayout(this);
  column->addWidget(title_label(t("update.downloading"), this));
  auto* text = new QLabel(qs(t("update.downloading_desc")), this);
  text->setWordWrap(true);
  column->addWidget(text);
  bar_ = new QProgressBar(this);
  bar_->setObjectName("update_progress_bar");
  bar_->setFixedWidth(300);
  // The bar counts in thousandths for finer steps than whole percent; its text is hidden because
  // the size line below carries the numbers.
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  column->addWidget(bar_);
  // This line is shown only until the first show_progress replaces it.
  line_ = new QLabel("Starting download...", this);
  line_->setObjectName("update_progress_line");
  column->addWidget(line_);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  cancel_ = new QPushButton(qs(t("common.cancel")), this);
  cancel_->setObjectName("update_progress_cancel");
  row->addWidget(cancel_);
  column->addLayout(row);
  // Cancel only runs on_cancel and does not close the dialog.
  connect(cancel_, &QPushButton::clicked, this,
          [on_cancel = std::move(on_cancel)] { guarded("cancel download", on_cancel); });
}

void UpdateProgressDialog::show_progress(const update::DownloadProgress& progress) {
  // percentage() is scaled by 1000 and rounded, so a percentage() of 0.4567 sets the bar to 457.
  bar_->setValue(static_cast<int>(std::lround(progress.percentage() * 1000)));
  line_->setText(qs(download_progress_text(progress)));
}

QDialog* make_install_confirmation(QWidget* parent, const std::string& version,
                                   const std::string& current, std::function<void()> on_install) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("update_confirm_dialog");
  // The dialog deletes itself after closing, so the caller must not keep the returned pointer past
  // that point.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(qs(t("update.confirm_title")));
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(title_label(t("update.confirm_title"), dialog));
  auto* text = new QLabel(
      qs(t("update.confirm_desc", std::nullopt, {{"version", version}, {"current", current}})),
      dialog);
  text->setObjectName("update_confirm_text");
  text->setWordWrap(true);
  column->addWidget(text);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* cancel = new QPushButton(qs(t("common.cancel")), dialog);
  cancel->setObjectName("update_confirm_cancel");
  row->addWidget(cancel);
  auto* install = new QPushButton(dialog->style()->standardIcon(QStyle::SP_BrowserReload),
                                  qs(t("update.restart_and_install")), dialog);
  install->setObjectName("update_confirm_install");
  install->setDefault(true);
  row->addWidget(install);
  column->addLayout(row);
  // Rejecting closes the dialog without running on_install.
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(install, &QPushButton::clicked, dialog,
                   [dialog, on_install = std::move(on_install)] {
                     // The dialog is accepted and closed first, then on_install runs, which
                     // matches the header's promise.
                     dialog->accept();
                     guarded("install update", on_install);
                   });
  dialog->setMinimumWidth(380);
  return dialog;
}

QDialog* make_installing_dialog(QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("update_installing_dialog");
  dialog->setWindowTitle(qs(t("update.installing")));
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(title_label(t("update.installing"), dialog));
  auto* row = new QHBoxLayout();
  // The spinner's colour is taken once from the theme in effect when the dialog is built.
  row->addWidget(new Spinner(24, 3, current_colors().accent, dialog));
  auto* text = new QLabel(qs(t("update.installing_desc")), dialog);
  text->setWordWrap(true);
  row->addWidget(text, 1);
  column->addLayout(row);
  dialog->setMinimumWidth(360);
  return dialog;
}

}  // namespace quorvan::gui
