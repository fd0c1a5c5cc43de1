/*
 * Lays out one horizontal row: a hidden sidebar button, an icon, a title that stretches, then a
 * group holding the clear, export and settings buttons, where clear and export start hidden. Each
 * button callback runs inside guarded, so an exception is logged rather than reaching the event
 * loop. Colours and icons are reapplied through on_theme_change, and tooltips and the default
 * title through translate on each language change.
 */
#include "gui/widgets/toolbar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

namespace {
// An empty callback leaves the button unconnected, so clicking it does nothing. The style's
// standard icon is only a first icon; for settings, the theme restyle replaces it immediately.
QToolButton* make_button(QWidget* parent, QStyle::StandardPixmap icon, const char* name,
                         const Toolbar::Callback& callback) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setIcon(parent->style()->standardIcon(icon));
  button->setAutoRaise(true);
  if (callback) {
    QObject::connect(button, &QToolButton::clicked, parent,
                     [callback] { guarded("toolbar button", callback); });
  }
  return button;
}
}  // namespace

Toolbar::Toolbar(Callback on_settings, Callback on_clear, Callback on_export, QWidget* parent)
    : QFrame(parent) {
  setObjectName("toolbar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(10);
  sidebar_ = new QToolButton(this);
  sidebar_->setObjectName("toolbar_sidebar");
  sidebar_->setAutoRaise(true);
  sidebar_->hide();
  QObject::connect(sidebar_, &QToolButton::clicked, this, [this] {
    // on_sidebar_ is read at click time, so set_on_sidebar may be called after construction; while
    // it is empty, clicks are ignored.
    if (on_sidebar_) guarded("sidebar button", on_sidebar_);
  });
  row->addWidget(sidebar_);
  auto* icon = new QLabel(this);
  icon->setObjectName("toolbar_icon");
  row->addWidget(icon);
  title_ = new QLabel(this);
  // A long title is cut, never pushing the buttons out of the bar.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The Ignored policy lets the layout shrink the title down to this 40-pixel floor.
  title_->setMinimumWidth(40);
  title_->setObjectName("toolbar_title");
  row->addWidget(title_, 1);
  clear_ = make_button(this, QStyle::SP_DialogResetButton, "toolbar_clear", on_clear);
  export_ = make_button(this, QStyle::SP_DialogSaveButton, "toolbar_export", on_export);
  settings_ = make_button(this, QStyle::SP_FileDialogDetailedView, "toolbar_settings", on_settings);
  clear_->hide();
  export_->hide();
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(4);
  buttons->addWidget(clear_);
  buttons->addWidget(export_);
  buttons->addWidget(settings_);
  row->addLayout(buttons);
  // Runs now and after every theme change. The captured icon label is a child of this bar, so it
  // lives as long as the registration does.
  on_theme_change(this, [this, icon](const ThemeColors& c) {
    setStyleSheet(QString("#toolbar{background:%1;border-bottom:1px solid %2;}"
                          "#toolbar_title{color:%3;font-size:16px;font-weight:600;}")
                      .arg(c.window.name(), c.border.name(), c.text.name()));
    sidebar_->setIcon(make_icon(IconKind::menu, c.text));
    icon->setPixmap(draw_icon(IconKind::chat, c.accent, 22));
    settings_->setIcon(make_icon(IconKind::settings, c.text));
  });
  // Besides the tooltips, translate sets the title to the new-conversation text, so the bar starts
  // with that title.
  translate();
  observe_language(this, [this](const std::string&) { translate(); });
}

void Toolbar::translate() {
  clear_->setToolTip(qs(t("toolbar.tooltip.clear")));
  export_->setToolTip(qs(t("toolbar.tooltip.export")));
  settings_->setToolTip(qs(t("toolbar.tooltip.settings")));
  sidebar_->setToolTip(qs(t("toolbar.tooltip.sidebar", "Conversations")));
  title_->setText(qs(t("toolbar.new_conversation")));
}

void Toolbar::update_title(const std::string& title) {
  // An empty title shows the translated new-conversation text instead.
  title_->setText(qs(title.empty() ? t("toolbar.new_conversation") : title));
}

QString Toolbar::title() const {
  return title_->text();
}

}  // namespace quorvan::gui
