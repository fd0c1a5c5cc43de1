/*
 * Draws one sidebar row for a session: a bubble icon, an elided title and subtitle, and an
 * optional menu with rename and delete. Its background is painted by hand and animated between
 * transparent, hover and selected colours; background_ holds the colour on screen and target_ the
 * one it is heading for. Hover events and set_active pick the target, and update_look redraws the
 * icon and the title weight for the active state. Clicks and menu actions pass the session id to
 * the Actions callbacks inside guarded.
 */
#include "gui/widgets/session_list_item.hpp"

#include <QDateTime>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/session_time.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

namespace {

// The rows are made anew when the theme changes (the sidebar rebuilds), so
// they read the theme's colours as they go.
QColor active_background() {
  return current_colors().selected;
}
QColor hover_background() {
  return current_colors().hover;
}

// A label that shows its text on one line, cut with an ellipsis to its width.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // Reporting zero width lets the layout squeeze the label below its text's width; the text is cut
  // when painted instead.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
  QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    // The text is elided to the current width on each paint, so a title too wide for the row ends
    // with an ellipsis and a resize recomputes it.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, width());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
  }
};

// A speech bubble in `color`, `size` pixels square.
QPixmap bubble_icon(const QColor& color, int size) {
  // Unlike draw_icon, this pixmap ignores the screen's pixel ratio.
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  // All shapes sit on a 20-unit grid, so a 20-pixel icon has a unit of 1.
  const qreal unit = size / 20.0;
  QPainterPath path;
  path.addRoundedRect(QRectF(2 * unit, 3 * unit, 16 * unit, 11 * unit), 4 * unit, 4 * unit);
  QPolygonF tail;
  tail << QPointF(6 * unit, 13 * unit) << QPointF(5 * unit, 18 * unit)
       << QPointF(11 * unit, 13 * unit);
  path.addPolygon(tail);
  // The tail overlaps the rectangle between y 13 and 14 units. Under the path's default odd-even
  // fill that overlap would be a hole, and simplified() merges both shapes into one outline.
  painter.drawPath(path.simplified());
  return pixmap;
}

QIcon themed_icon(const char* name, QStyle::StandardPixmap fallback, const QWidget* widget) {
  // Uses the desktop theme's icon of that name when there is one, otherwise the style's standard
  // pixmap.
  return QIcon::fromTheme(name, widget->style()->standardIcon(fallback));
}

}  // namespace

SessionListItem::SessionListItem(const storage::SessionRead& session, bool active, Actions actions,
                                 const QDateTime& now, QWidget* parent)
    : QFrame(parent), session_id_(session.id), active_(active), actions_(std::move(actions)) {
  setObjectName("session_list_item");
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 8, 4, 8);
  row->setSpacing(10);

  icon_ = new QLabel(this);
  icon_->setFixedSize(20, 20);
  row->addWidget(icon_, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout();
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  // A session with an empty title shows the placeholder text instead.
  title_ = new ElidedLabel(qs(session.title.empty() ? t("sidebar.empty") : session.title), this);
  title_->setObjectName("session_title");
  set_text_color(title_, current_colors().text);
  column->addWidget(title_);

  // Uses the plural form for the count; zero or fewer conversations read as a new session.
  std::string subtitle = session.conversation_count > 0
                             ? tp("sidebar.msg_count", session.conversation_count,
                                  {{"count", std::to_string(session.conversation_count)}})
                             : t("sidebar.new_session");
  const std::string when = session_time_label(session.created_at, now);
  // The time part and its bullet are added only when session_time_label returns text.
  if (!when.empty()) subtitle += " \u2022 " + when;
  subtitle_ = new ElidedLabel(qs(subtitle), this);
  subtitle_->setObjectName("session_subtitle");
  QFont small = subtitle_->font();
  small.setPixelSize(10);
  subtitle_->setFont(small);
  set_text_color(subtitle_, current_colors().text_dim);
  column->addWidget(subtitle_);
  row->addLayout(column, 1);

  // The menu button exists only when at least one action is set, and each menu entry only when its
  // own callback is set.
  if (actions_.on_rename || actions_.on_delete) {
    menu_button_ = new QToolButton(this);
    menu_button_->setObjectName("session_menu_button");
    menu_button_->setText(QString::fromUtf8("\u22EE"));  // vertical dots
    menu_button_->setToolTip(qs(t("sidebar.tooltip_actions")));
    menu_button_->setAutoRaise(true);
    menu_button_->setPopupMode(QToolButton::InstantPopup);
    menu_button_->setStyleSheet("QToolButton::menu-indicator{image:none;width:0;}");
    menu_button_->setFixedWidth(28);
    menu_ = new QMenu(menu_button_);
    // The lambdas capture a copy of the id and of the callback, not this row.
    const std::string id = session_id_;
    if (actions_.on_rename) {
      QAction* rename =
          menu_->addAction(themed_icon("edit-rename", QStyle::SP_FileDialogDetailedView, this),
                           qs(t("sidebar.rename")));
      rename->setObjectName("session_rename");
      connect(rename, &QAction::triggered, this,
              [fn = actions_.on_rename, id] { guarded("rename session", [&] { fn(id); }); });
    }
    if (actions_.on_delete) {
      QAction* remove = menu_->addAction(themed_icon("edit-delete", QStyle::SP_TrashIcon, this),
                                         qs(t("sidebar.delete")));
      remove->setObjectName("session_delete");
      connect(remove, &QAction::triggered, this,
              [fn = actions_.on_delete, id] { guarded("delete session", [&] { fn(id); }); });
    }
    menu_button_->setMenu(menu_);
    row->addWidget(menu_button_, 0, Qt::AlignVCenter);
  } else {
    // A fixed gap takes the place of the button.
    row->addSpacing(40);
  }

  animation_ = new QVariantAnimation(this);
  animation_->setDuration(ANIMATION_MS);
  animation_->setEasingCurve(QEasingCurve::OutCubic);
  // Each step of the animation stores its colour and repaints; paintEvent draws from background_.
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    background_ = value.value<QColor>();
    update();
  });
  // The first colour is set directly, not animated, and target_ matches it, so a first animate_to
  // with the same colour does nothing.
  background_ = active_ ? active_background() : QColor(Qt::transparent);
  target_ = background_;
  update_look();
}

QString SessionListItem::title_text() const {
  return title_->text();
}

QString SessionListItem::subtitle_text() const {
  return subtitle_->text();
}

void SessionListItem::set_active(bool active) {
  if (active == active_) return;
  active_ = active;
  update_look();
  // On losing the active state, the row goes to the hover colour if the pointer is still over it.
  animate_to(active_    ? active_background()
             : hovered_ ? hover_background()
                        : QColor(Qt::transparent));
}

void SessionListItem::update_look() {
  icon_->setPixmap(bubble_icon(active_ ? current_colors().accent : current_colors().text_dim, 20));
  QFont font = title_->font();
  font.setPixelSize(14);
  font.setWeight(active_ ? QFont::DemiBold : QFont::Normal);
  title_->setFont(font);
}

void SessionListItem::animate_to(const QColor& color) {
  // Asking for the colour already targeted leaves a running fade alone. Any other target stops the
  // fade and restarts from the colour now shown.
  if (color == target_) return;
  target_ = color;
  animation_->stop();
  // Transparent ends fade in and out of the same hue.
  QColor from = background_;
  // Qt::transparent is black with zero alpha, so fading from it would pass through grey. Giving it
  // the other end's RGB at alpha 0 means only the opacity changes, e.g. transparent to hover fades
  // in the hover hue.
  if (from.alpha() == 0) from = QColor(color.red(), color.green(), color.blue(), 0);
  QColor to = color;
  if (to.alpha() == 0) to = QColor(from.red(), from.green(), from.blue(), 0);
  animation_->setStartValue(from);
  animation_->setEndValue(to);
  animation_->start();
}

void SessionListItem::paintEvent(QPaintEvent* event) {
  // A fully transparent background paints nothing.
  if (background_.alpha() > 0) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background_);
    painter.drawRoundedRect(QRectF(rect()), RADIUS, RADIUS);
  }
  // The frame is drawn after the fill so it stays on top.
  QFrame::paintEvent(event);
}

void SessionListItem::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  // While the row is active its background stays the selected colour, but hovered_ is still
  // recorded for set_active.
  if (!active_) animate_to(hover_background());
  QFrame::enterEvent(event);
}

void SessionListItem::leaveEvent(QEvent* event) {
  hovered_ = false;
  if (!active_) animate_to(QColor(Qt::transparent));
  QFrame::leaveEvent(event);
}

void SessionListItem::mouseReleaseEvent(QMouseEvent* event) {
  // A release counts as a click only for the left button, inside the row, with on_click set;
  // releasing after dragging off the row does not select it.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
      actions_.on_click) {
    const std::string id = session_id_;
    guarded("select session", [&] { actions_.on_click(id); });
    return;
  }
  // Everything else goes to QFrame's default handling.
  QFrame::mouseReleaseEvent(event);
}

}  // namespace quorvan::gui
