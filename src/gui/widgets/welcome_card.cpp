/*
 * Builds the first-run welcome card, a framed column of a title, a body, a selectable example and
 * a button row, and checks whether the active model profile is usable. The constructor creates and
 * lays out the widgets, then calls retranslate() once so they have text. Later language changes
 * call retranslate() again without rebuilding anything.
 */
#include "gui/widgets/welcome_card.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/config_manager.hpp"
#include "config/profile_usable.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

bool model_usable(const config::ConfigManager& config) {
  // Any exception thrown while reading the configuration counts as unusable, so the card stays
  // shown instead of the check failing.
  try {
    if (!config.is_loaded()) return false;
    auto llm = config.llm();
    // A null result, meaning the active name matches no profile, yields false before
    // profile_usable is ever called.
    const auto* profile = llm->find(llm->active_profile);
    return profile != nullptr && config::profile_usable(*profile);
  } catch (const std::exception&) {
    return false;
  }
}

WelcomeCard::WelcomeCard(std::function<void()> open_model_settings, QWidget* parent)
    : QFrame(parent) {
  setObjectName("first_run_welcome");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(8);
  title_ = new QLabel(this);
  title_->setObjectName("welcome_title");
  title_->setWordWrap(true);
  body_ = new QLabel(this);
  body_->setObjectName("welcome_body");
  body_->setWordWrap(true);
  example_ = new QLabel(this);
  example_->setObjectName("welcome_example");
  example_->setWordWrap(true);
  // Mouse selection only, so the example line can be copied but not edited.
  example_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  button_ = new QPushButton(this);
  button_->setObjectName("welcome_open_settings");
  button_->setCursor(Qt::PointingHandCursor);
  // The callback is captured by value. An empty std::function is skipped rather than called, since
  // calling it would throw std::bad_function_call.
  QObject::connect(button_, &QPushButton::clicked, this, [open_model_settings] {
    if (open_model_settings) open_model_settings();
  });
  column->addWidget(title_);
  column->addWidget(body_);
  column->addWidget(example_);
  auto* row = new QHBoxLayout();
  row->addWidget(button_);
  // The stretch keeps the button at its natural width on the left of the row.
  row->addStretch(1);
  column->addLayout(row);
  retranslate();
}

void WelcomeCard::retranslate() {
  // Every text is set here and not in the constructor, so a language change refreshes the whole
  // card through this one call.
  title_->setText(qs(t("welcome.title", "Set up a model to start")));
  body_->setText(qs(t("welcome.body", "No model can be reached yet.")));
  example_->setText(qs(t("welcome.example", "base_url: http://127.0.0.1:8000/v1")));
  button_->setText(qs(t("welcome.open_settings", "Open model settings")));
}

}  // namespace quorvan::gui
