/*
 * Draws each IconKind as vector strokes on a 24-unit grid. draw_icon makes a transparent pixmap
 * sized for the screen's pixel ratio, scales the painter so the grid fills it, and hands it to the
 * private draw routine. make_icon wraps that pixmap in a QIcon. Colour is the only style input, so
 * an icon has to be drawn again to show in another colour.
 */
#include "gui/widgets/icons.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

namespace quorvan::gui {

namespace {

// Every icon is drawn on a 24-unit grid and scaled to the size asked for.
void draw(QPainter& p, IconKind kind, const QColor& color) {
  // The 2-unit round-capped pen scales with the grid, so a 20-pixel icon gets strokes of about
  // 1.67 pixels (2 × 20 / 24).
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (kind) {
    case IconKind::chat: {
      QPainterPath bubble;
      bubble.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
      p.drawPath(bubble);
      p.drawLine(QPointF(8, 17), QPointF(6, 21));
      p.drawLine(QPointF(6, 21), QPointF(12, 17));
      break;
    }
    case IconKind::model: {
      p.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
      // Each offset is used as x for the top and bottom pins and as y for the left and right ones,
      // giving two pins on every side.
      for (double x : {9.0, 15.0}) {
        p.drawLine(QPointF(x, 2), QPointF(x, 6));
        p.drawLine(QPointF(x, 18), QPointF(x, 22));
        p.drawLine(QPointF(2, x), QPointF(6, x));
        p.drawLine(QPointF(18, x), QPointF(22, x));
      }
      break;
    }
    case IconKind::tokens: {
      p.drawLine(QPointF(9, 3), QPointF(7, 21));
      p.drawLine(QPointF(17, 3), QPointF(15, 21));
      p.drawLine(QPointF(4, 9), QPointF(21, 9));
      p.drawLine(QPointF(3, 15), QPointF(20, 15));
      break;
    }
    case IconKind::send: {
      QPainterPath plane;
      plane.moveTo(3, 4);
      plane.lineTo(21, 12);
      plane.lineTo(3, 20);
      plane.lineTo(6, 12);
      plane.closeSubpath();
      p.setBrush(color);
      p.drawPath(plane);
      break;
    }
    case IconKind::stop: {
      p.setBrush(color);
      p.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
      break;
    }
    case IconKind::menu: {
      for (double y : {6.0, 12.0, 18.0}) p.drawLine(QPointF(4, y), QPointF(20, y));
      break;
    }
    case IconKind::settings: {
      p.drawEllipse(QPointF(12, 12), 3.2, 3.2);
      p.drawEllipse(QPointF(12, 12), 7.5, 7.5);
      // Eight spokes 45 degrees apart; translating to the centre makes each rotation pivot there,
      // and save/restore undoes both before the next spoke.
      for (int i = 0; i < 8; ++i) {
        p.save();
        p.translate(12, 12);
        p.rotate(45.0 * i);
        p.drawLine(QPointF(0, -7.5), QPointF(0, -10.5));
        p.restore();
      }
      break;
    }
    case IconKind::user: {
      p.drawEllipse(QPointF(12, 8), 4, 4);
      QPainterPath body;
      body.moveTo(4, 21);
      body.cubicTo(4, 14, 20, 14, 20, 21);
      p.drawPath(body);
      break;
    }
    case IconKind::assistant: {
      p.drawRoundedRect(QRectF(4, 7, 16, 13), 4, 4);
      p.drawLine(QPointF(12, 7), QPointF(12, 3));
      // The brush is set only after the body and antenna line are drawn, so those stay outlines
      // while the three dots are filled.
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 3), 1.2, 1.2);
      p.drawEllipse(QPointF(9, 13), 1.3, 1.3);
      p.drawEllipse(QPointF(15, 13), 1.3, 1.3);
      break;
    }
    case IconKind::tool: {
      p.drawLine(QPointF(5, 19), QPointF(13, 11));
      p.drawEllipse(QPointF(16, 8), 4.2, 4.2);
      break;
    }
  }
}

}  // namespace

QPixmap draw_icon(IconKind kind, const QColor& color, int size) {
  // Without a QGuiApplication there is no screen ratio to ask for, so 1.0 is used.
  const qreal ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
  // The pixmap holds device pixels (size 20 at ratio 2 gives 40 × 40), and the ratio set on it
  // makes it lay out at 20 logical pixels.
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Maps the 24-unit grid onto the requested size, e.g. 20 / 24 ≈ 0.833.
  painter.scale(size / 24.0, size / 24.0);
  draw(painter, kind, color);
  return pixmap;
}

QIcon make_icon(IconKind kind, const QColor& color, int size) {
  return QIcon(draw_icon(kind, color, size));
}

}  // namespace quorvan::gui
