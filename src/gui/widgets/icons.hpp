// The window's icons, drawn with QPainter at the size asked for, so that no
// emoji or icon font is needed. Each takes the colour to draw in.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace quorvan::gui {

enum class IconKind { chat, model, tokens, send, stop, menu, settings, user, assistant, tool };

// The icon drawn on a transparent square of `size` pixels (device pixels
// follow the screen's ratio).
QPixmap draw_icon(IconKind kind, const QColor& color, int size);
QIcon make_icon(IconKind kind, const QColor& color, int size = 20);

}  // namespace quorvan::gui
