// Small Qt helpers shared by the window's parts: text conversion and
// language observers tied to the lifetime of a QObject. The palettes live in
// theme.hpp (included here for the parts that use both).
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "gui/widgets/theme.hpp"

class QObject;
class QWidget;

namespace quorvan::gui {

inline QString qs(const std::string& text) {
  return QString::fromStdString(text);
}
inline std::string ss(const QString& text) {
  return text.toStdString();
}

// Calls `on_change` with the new configuration code on every language change
// for as long as `owner` lives; the observer is removed when it is destroyed.
void observe_language(QObject* owner, std::function<void(const std::string&)> on_change);

// Runs `fn`, logging any exception with `what` instead of letting it reach
// the event loop.
void guarded(const char* what, const std::function<void()>& fn);

}  // namespace quorvan::gui
