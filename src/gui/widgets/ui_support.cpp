#include "gui/widgets/ui_support.hpp"

#include <QGuiApplication>
#include <QObject>
#include <algorithm>
#include <cmath>

#include "gui/i18n/i18n.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

const ThemeColors& dark_colors() {
  static const ThemeColors c{
      QColor("#1e1f22"), QColor("#2b2d31"), QColor("#17181a"), QColor("#3c3f45"), QColor("#e6e6e6"),
      QColor("#a1a4aa"), QColor("#70b0fb"), QColor("#f87171"), QColor("#f59e0b"), QColor("#22c55e"),
      QColor("#2563eb"), QColor("#383a40"), QColor("#111214"), QColor("#fb923c")};
  return c;
}

const ThemeColors& light_colors() {
  static const ThemeColors c{
      QColor("#f7f7f8"), QColor("#ffffff"), QColor("#ececf0"), QColor("#d4d4d8"), QColor("#18181b"),
      QColor("#5f6570"), QColor("#1d4ed8"), QColor("#b91c1c"), QColor("#a16207"), QColor("#15803d"),
      QColor("#2563eb"), QColor("#e4e4e7"), QColor("#1f2937"), QColor("#fdba74")};
  return c;
}

const ThemeColors& colors_for(const std::string& mode) {
  if (mode == "light") return light_colors();
  if (mode == "system") {
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() > 128 ? light_colors() : dark_colors();
  }
  return dark_colors();
}

double contrast_ratio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette palette_for(const ThemeColors& c) {
  QPalette p;
  p.setColor(QPalette::Window, c.window);
  p.setColor(QPalette::WindowText, c.text);
  p.setColor(QPalette::Base, c.surface);
  p.setColor(QPalette::AlternateBase, c.surface_alt);
  p.setColor(QPalette::Text, c.text);
  p.setColor(QPalette::Button, c.surface);
  p.setColor(QPalette::ButtonText, c.text);
  p.setColor(QPalette::ToolTipBase, c.surface);
  p.setColor(QPalette::ToolTipText, c.text);
  p.setColor(QPalette::PlaceholderText, c.text_dim);
  p.setColor(QPalette::Highlight, c.user_bubble);  // white text reads on it
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, c.accent);
  return p;
}

void observe_language(QObject* owner, std::function<void(const std::string&)> on_change) {
  const auto id = add_observer([owner, fn = std::move(on_change)](const std::string& code) {
    guarded("language observer", [&] { fn(code); });
    (void)owner;
  });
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
