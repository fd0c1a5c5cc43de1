/*
 * Animates a busy ring with a 16 ms timer that turns the arc 8 degrees per tick and repaints. The
 * timer runs only between the widget's show and hide events.
 */
#include "gui/widgets/spinner.hpp"

#include <QPainter>

namespace quorvan::gui {

Spinner::Spinner(int diameter, int stroke, QColor color, QWidget* parent)
    : QWidget(parent), stroke_(stroke), color_(color) {
  setFixedSize(diameter, diameter);
  timer_.setInterval(16);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    // One full turn takes 45 ticks, about 0.72 s.
    angle_ = (angle_ + 8) % 360;
    update();
  });
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by half the stroke plus a pixel so the pen stays inside the widget.
  const qreal inset = stroke_ / 2.0 + 1;
  QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  QColor track = color_;
  track.setAlpha(50);
  p.setPen(QPen(track, stroke_));
  p.drawEllipse(r);
  p.setPen(QPen(color_, stroke_, Qt::SolidLine, Qt::RoundCap));
  // Qt arc angles are in sixteenths of a degree with counterclockwise positive, so the negated
  // angle turns the 100-degree arc clockwise.
  p.drawArc(r, -angle_ * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent*) {
  timer_.start();
}

void Spinner::hideEvent(QHideEvent*) {
  timer_.stop();
}

}  // namespace quorvan::gui
