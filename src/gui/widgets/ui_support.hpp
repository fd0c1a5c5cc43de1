// Small Qt helpers shared by the window's parts: text conversion, the dark
// and light palettes, and language observers tied to the lifetime of a
// QObject.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <functional>
#include <string>

class QObject;
class QWidget;

namespace quorvan::gui {

inline QString qs(const std::string& text) {
  return QString::fromStdString(text);
}
inline std::string ss(const QString& text) {
  return text.toStdString();
}

// The colours the window uses; one set per theme.
struct ThemeColors {
  QColor window, surface, surface_alt, border, text, text_dim, accent, danger, warning, success,
      user_bubble, other_bubble, code_background, code_text;
};
const ThemeColors& dark_colors();
const ThemeColors& light_colors();
// "dark", "light" or "system" (decided by the platform palette's window
// lightness).
const ThemeColors& colors_for(const std::string& mode);
QPalette palette_for(const ThemeColors& colors);
// The WCAG 2 contrast ratio of two opaque colours, from 1 to 21; body text
// needs at least 4.5.
double contrast_ratio(const QColor& a, const QColor& b);

// Calls `on_change` with the new configuration code on every language change
// for as long as `owner` lives; the observer is removed when it is destroyed.
void observe_language(QObject* owner, std::function<void(const std::string&)> on_change);

// Runs `fn`, logging any exception with `what` instead of letting it reach
// the event loop.
void guarded(const char* what, const std::function<void()>& fn);

}  // namespace quorvan::gui
