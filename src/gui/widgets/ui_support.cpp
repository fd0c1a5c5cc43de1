/*
 * Ties language observers to the lifetime of a QObject, and runs callbacks so that any exception
 * is logged instead of escaping into Qt's event loop.
 */
#include "gui/widgets/ui_support.hpp"

#include <QObject>

#include "gui/i18n/i18n.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

void observe_language(QObject* owner, std::function<void(const std::string&)> on_change) {
  const auto id = add_observer([owner, fn = std::move(on_change)](const std::string& code) {
    guarded("language observer", [&] { fn(code); });
    (void)owner;
  });
  // The observer is removed by its id when the owner emits destroyed.
  QObject::connect(owner, &QObject::destroyed, [id] { remove_observer(id); });
}

void guarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    get_logger()->error("[gui] {} failed: {}", what, e.what());
  } catch (...) {
    get_logger()->error("[gui] {} failed", what);
  }
}

}  // namespace quorvan::gui
