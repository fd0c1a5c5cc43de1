/*
 * Drives the update section of the settings panel, which has a version line and a row holding a
 * check button and a spinner, plus a chain of window-modal dialogs for the offer, the download,
 * the install confirmation and the installation. The constructor wraps each updater report in the
 * panel's poster before it reaches on_status, on_download_complete or on_error; detach() empties
 * the reports again. The blocking service calls go through panel_.run_in_background. Its first
 * callable fills shared_ptr slots with a result or an error, and its second one reads them and
 * updates the UI. Status text, colour and busy state are stored in members, so a rebuilt section
 * replays them, and the QPointer widgets let the setters keep working after the section is gone.
 */
#include "gui/settings/update_flow.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>
#include <optional>

#include "config/config_manager.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/settings/settings_widgets.hpp"
#include "gui/widgets/spinner.hpp"
#include "gui/widgets/ui_support.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace quorvan::gui {

namespace {

// Only primary buttons get a style sheet; the object name lets the button be found by name.
QPushButton* make_button(const std::string& text, const char* name, QWidget* parent, bool primary) {
  auto* button = new QPushButton(qs(text), parent);
  button->setObjectName(name);
  if (primary) style_button(button, ButtonKind::primary);
  return button;
}

}  // namespace

// The three known kernel types map to fixed names. Any other has its first letter capitalised if
// it is ASCII lowercase, so "freebsd" gives "Freebsd"; an empty name stays empty.
std::string system_name() {
  const QString kernel = QSysInfo::kernelType();
  if (kernel == "linux") return "Linux";
  if (kernel == "darwin") return "Darwin";
  if (kernel == "winnt") return "Windows";
  std::string name = ss(kernel);
  // Subtracting 32 maps ASCII 'a'..'z' to 'A'..'Z'.
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  return name;
}

UpdateFlow::UpdateFlow(SettingsPanel& panel, std::shared_ptr<UpdateService> service)
    : panel_(panel), service_(std::move(service)) {
  // The status starts as "v" followed by the installed version, with an empty colour, which
  // set_status turns into the theme's text colour.
  status_text_ = "v" + service_->current_version();
  auto post = panel_.poster();
  UpdateReports reports;
  // Each report only posts the member call through the poster, whatever thread it arrives on. The
  // lambdas hold `this`, so detach() must run before this object is destroyed.
  reports.on_status = [post, this](UpdateState state) {
    post([this, state] { on_status(state); });
  };
  reports.on_download_complete = [post, this](const UpdateOffer& offer) {
    post([this, offer] { on_download_complete(offer); });
  };
  reports.on_error = [post, this](const std::string& message) {
    post([this, message] { on_error(message); });
  };
  service_->set_reports(std::move(reports));
}

void UpdateFlow::detach() {
  // Empty reports are allowed by set_reports, so after this the service calls nothing here.
  service_->set_reports({});
}

QWidget* UpdateFlow::build_section(QWidget* parent) {
  auto* box = new SectionBox(parent);
  auto* status = new QLabel(box);
  status->setObjectName("update_status");
  // status_, ring_ and button_ are QPointers and become null once the section is destroyed; the
  // setters then update only the stored state.
  status_ = status;
  box->add_row(t("settings_panel.version"), status);

  auto* controls = new QWidget(box);
  auto* row = new QHBoxLayout(controls);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  auto* ring = new Spinner(16, 2, QColor(busy_color()), controls);
  ring->setObjectName("update_ring");
  ring_ = ring;
  auto* button = new QPushButton(qs(t("settings_panel.check_update")), controls);
  button->setObjectName("check_update");
  button->setFlat(true);
  button->setAutoDefault(false);
  style_button(button, ButtonKind::link);
  button_ = button;
  // The click runs check() with the panel as the connection's context.
  QObject::connect(button, &QPushButton::clicked, &panel_, [this] { check(); });
  row->addWidget(ring);
  row->addWidget(button);
  box->add_row(t("settings_panel.check_update"), controls);

  // Replays the last status and busy state onto the new widgets, so a rebuilt section shows what
  // the old one did.
  set_status(status_text_, status_color_);
  set_busy(busy_);
  return make_section(t("settings_panel.update"), box, parent);
}

void UpdateFlow::set_busy(bool busy) {
  busy_ = busy;
  // Busy shows the spinner in place of the button, so no second check can start from this row
  // meanwhile.
  if (ring_) ring_->setVisible(busy);
  if (button_) button_->setVisible(!busy);
}

void UpdateFlow::set_status(const std::string& text, const QString& color) {
  status_text_ = text;
  status_color_ = color;
  if (!status_) return;
  status_->setText(qs(text));
  // An empty colour is resolved to the theme's text colour only for display and is stored empty,
  // so a later rebuild resolves it again.
  set_label_color(status_, color.isEmpty() ? current_colors().text.name() : color);
}

QWidget* UpdateFlow::dialog_parent() const {
  QDialog* dialog = panel_.dialog();
  // The panel's dialog is used as the parent only while it is visible; otherwise the host page is
  // used.
  if (dialog != nullptr && dialog->isVisible()) return dialog;
  return panel_.host().page;
}

QDialog* UpdateFlow::make_dialog(const char* name, const std::string& title) {
  auto* dialog = new QDialog(dialog_parent());
  dialog->setObjectName(name);
  // The dialog deletes itself once closed, and accept() and reject() close it. Connections that
  // use it as context go with it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(qs(title));
  style_settings_dialog(dialog);
  // Callers static_cast dialog->layout() back to QVBoxLayout, which holds only because this layout
  // is installed here, heading first.
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(20, 16, 20, 16);
  auto* heading = make_label(title, 16, {}, dialog, true);
  column->addWidget(heading);
  panel_.hold_open(dialog);
  return dialog;
}

// --- the check ---------------------------------------------------------------

bool UpdateFlow::update_server_set() const {
  // If reading the configuration throws, the answer is false. A URL made only of blanks also
  // counts as unset.
  try {
    const auto ota = panel_.config().ota();
    return ota->url && !strip_whitespace(*ota->url).empty();
  } catch (const std::exception&) {
    return false;  // no configuration: no server either
  }
}

void UpdateFlow::check() {
  set_busy(true);
  try {
    // A cached package skips the server: its install confirmation is offered straight away.
    if (service_->has_cached_update()) {
      const std::string cached = service_->cached_version().value_or("");
      std::optional<UpdateOffer> offer = service_->current_update();
      // A fresh updater knows the cached package only by its version.
      if (!offer && !cached.empty()) offer = UpdateOffer{cached, service_->current_version()};
      if (offer) show_install_confirmation(*offer);
      // The status reads "update available" in the warning colour even when no offer could be
      // built.
      set_status(t("settings_panel.update_available", std::nullopt, {{"version", cached}}),
                 warn_color());
      set_busy(false);
      return;
    }
  } catch (const std::exception& e) {
    set_status(t("settings_panel.check_failed"), error_color());
    panel_.show_error(std::string("Failed to check updates: ") + e.what());
    set_busy(false);
    return;
  }
  // Without an update server there is nothing to ask: say so rather than
  // report the latest version.
  if (!update_server_set()) {
    set_status(t("settings_panel.no_update_server", "No update server is set"), note_color());
    panel_.show_snackbar(t("settings_panel.no_update_server", "No update server is set"));
    set_busy(false);
    return;
  }
  // The copy of the shared_ptr keeps the service alive for the worker on its own.
  auto service = service_;
  // The worker writes to these slots and the completion reads them. The completion's three cases
  // are an error, an offer, or neither, which means already up to date.
  auto result = std::make_shared<std::optional<UpdateOffer>>();
  auto error = std::make_shared<std::optional<std::string>>();
  panel_.run_in_background(
      [service, result, error] {
        try {
          *result = service->check_for_update();
        } catch (const std::exception& e) {
          *error = std::string(e.what());
        }
      },
      [this, result, error] {
        if (*error) {
          set_status(t("settings_panel.check_failed"), error_color());
          panel_.show_error("Failed to check updates: " + **error);
        } else if (*result) {
          const UpdateOffer& offer = **result;
          // A check that also downloaded the package has already offered
          // to install it.
          const auto cached = service_->cached_version();
          // Versions compare as exact strings, so a cached version equal to the offer suppresses
          // the update dialog.
          const bool downloaded =
              service_->has_cached_update() && cached && *cached == offer.version;
          if (!downloaded) show_update_dialog(offer);
        } else {
          set_status("v" + service_->current_version(), done_color());
          panel_.show_snackbar(t("settings_panel.no_update"));
        }
        // The busy state is cleared on every branch of the completion.
        set_busy(false);
      });
}

// --- reports -----------------------------------------------------------------

void UpdateFlow::on_status(UpdateState state) {
  // Only four states are handled; idle, checking, available, paused, installing and completed
  // change nothing.
  switch (state) {
    case UpdateState::downloading:
      set_busy(true);
      set_status("Downloading...", busy_color());
      break;
    case UpdateState::downloaded: {
      set_busy(false);
      const auto offer = service_->current_update();
      set_status(t("settings_panel.update_available", std::nullopt,
                   {{"version", offer ? offer->version : std::string()}}),
                 warn_color());
      break;
    }
    case UpdateState::error:
      set_busy(false);
      set_status(t("settings_panel.check_failed"), error_color());
      break;
    case UpdateState::cancelled:
      // A download cancelled elsewhere (the start-up notifier's progress
      // dialog drives the same updater) must not leave the ring running.
      set_busy(false);
      // The empty colour gives the same look as the initial status.
      set_status("v" + service_->current_version(), {});
      break;
    default:
      break;
  }
}

void UpdateFlow::on_download_complete(const UpdateOffer& offer) {
  // Every completion report opens a confirmation; start_download's own completion opens none.
  show_install_confirmation(offer);
}

void UpdateFlow::on_error(const std::string& message) {
  // The message is logged, then shown without the prefix that check() adds to its failures.
  get_logger()->warn("[settings] update: {}", message);
  panel_.show_error(message);
  set_busy(false);
  set_status(t("settings_panel.check_failed"), error_color());
}

// --- dialogs -------------------------------------------------------------------

void UpdateFlow::show_update_dialog(const UpdateOffer& offer) {
  QDialog* dialog = make_dialog("update_dialog", "Update Available");
  auto* column = static_cast<QVBoxLayout*>(dialog->layout());
  column->addWidget(make_label("New version: " + offer.version, 13, {}, dialog));
  column->addWidget(
      make_label("Current: " + service_->current_version(), 13, note_color(), dialog));
  column->addSpacing(10);
  auto* note = make_label("A new version is available for " + system_name() +
                              ". Click 'Update Now' to download and install automatically.",
                          13, {}, dialog);
  note->setWordWrap(true);
  column->addWidget(note);
  // The button row has no parent until addLayout, which takes ownership of it.
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* later = make_button("Later", "update_later", dialog, false);
  auto* now = make_button("Update Now", "update_now", dialog, true);
  now->setIcon(now->style()->standardIcon(QStyle::SP_ArrowDown));
  buttons->addWidget(later);
  buttons->addWidget(now);
  column->addLayout(buttons);
  QObject::connect(later, &QPushButton::clicked, dialog, &QDialog::reject);
  // The dialog is accepted, and so closed, before the download starts.
  QObject::connect(now, &QPushButton::clicked, dialog, [this, dialog] {
    dialog->accept();
    start_download();
  });
  // open() shows the dialog window-modally and returns at once.
  dialog->open();
}

void UpdateFlow::start_download() {
  auto service = service_;
  // The outcome starts as failed. A thrown error still takes the first branch, because the error
  // is checked before the outcome.
  auto outcome = std::make_shared<DownloadOutcome>(DownloadOutcome::failed);
  auto error = std::make_shared<std::optional<std::string>>();
  panel_.run_in_background(
      [service, outcome, error] {
        try {
          *outcome = service->download_update();
        } catch (const std::exception& e) {
          *error = std::string(e.what());
        }
      },
      [this, outcome, error] {
        // Neither the status line nor the spinner changes here; on_status drives them.
        if (*error) {
          panel_.show_error("Update failed: " + **error);
        } else if (*outcome == DownloadOutcome::failed) {
          panel_.show_error("Download failed");
        } else if (*outcome == DownloadOutcome::cancelled) {
          panel_.show_snackbar("Update cancelled");
        }
        // A ready package is offered for installation by the download's
        // own completion report.
      });
}

void UpdateFlow::show_install_confirmation(const UpdateOffer& offer) {
  QDialog* dialog = make_dialog("install_confirmation", t("update.confirm_title"));
  auto* column = static_cast<QVBoxLayout*>(dialog->layout());
  // An offer without a current version falls back to the installed one.
  const std::string current =
      offer.current_version.empty() ? service_->current_version() : offer.current_version;
  auto* text = make_label(
      t("update.confirm_desc", std::nullopt, {{"version", offer.version}, {"current", current}}),
      13, {}, dialog);
  text->setWordWrap(true);
  column->addWidget(text);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* later = make_button(t("common.later"), "install_later", dialog, false);
  auto* install = make_button(t("update.restart_and_install"), "install_now", dialog, true);
  install->setIcon(install->style()->standardIcon(QStyle::SP_BrowserReload));
  buttons->addWidget(later);
  buttons->addWidget(install);
  column->addLayout(buttons);
  QObject::connect(later, &QPushButton::clicked, dialog, [this, dialog] {
    dialog->reject();
    panel_.show_snackbar("Update will be installed later");
  });
  QObject::connect(install, &QPushButton::clicked, dialog, [this, dialog] {
    dialog->accept();
    start_install();
  });
  dialog->open();
}

void UpdateFlow::start_install() {
  // The progress dialog has no buttons and is opened before the work starts.
  QDialog* dialog = make_dialog("update_installing", t("update.installing"));
  auto* column = static_cast<QVBoxLayout*>(dialog->layout());
  auto* text = make_label(t("update.installing_desc"), 13, {}, dialog);
  text->setWordWrap(true);
  column->addWidget(text);
  column->addWidget(new Spinner(28, 3, QColor(busy_color()), dialog), 0, Qt::AlignHCenter);
  dialog->open();
  // The QPointer turns null if the dialog is closed and deleted before the installation finishes.
  QPointer<QDialog> progress(dialog);

  auto service = service_;
  auto post = panel_.poster();
  // The snackbar callable is copied, so the worker's completion callback does not reach through
  // this object.
  auto snackbar = panel_.host().show_snackbar;
  auto installed = std::make_shared<bool>(false);
  auto error = std::make_shared<std::optional<std::string>>();
  panel_.run_in_background(
      [service, post, snackbar, installed, error] {
        try {
          *installed = service->install_update([post, snackbar] {
            post([snackbar] {
              if (snackbar) snackbar(t("update.install_complete"));
            });
          });
        } catch (const std::exception& e) {
          *error = std::string(e.what());
        }
      },
      [this, progress, installed, error] {
        // Whatever the outcome, the progress dialog is closed first if it still exists.
        if (progress) progress->accept();
        if (*error) {
          get_logger()->error("[settings] installing the update failed: {}", **error);
          panel_.show_error("Installation failed: " + **error);
        } else if (*installed) {
          panel_.show_snackbar(t("update.install_complete"));
          // The installer replaces the program once it has exited.
          const auto close_window = panel_.host().close_window;
          QObject* context = panel_.host().page;
          if (close_window && context != nullptr) {
            // After a one-second delay, with the page as context, the timer is dropped if the page
            // goes first. Without a page the window closes at once, and without close_window
            // nothing closes.
            QTimer::singleShot(1000, context, close_window);
          } else if (close_window) {
            close_window();
          }
        } else {
          // This case is a false answer that came without an exception.
          panel_.show_error("Installation failed");
        }
      });
}

}  // namespace quorvan::gui
