/*
 * Holds the two fixed colour tables and the application's theme state, which lives in a ThemeHub
 * object created lazily as a child of the application object and found again by its object name.
 * apply_theme resolves a mode to one table, stores it in the hub, sets the Qt application palette,
 * then runs every restyle registered through on_theme_change. Each restyle is keyed by an
 * ever-growing id and is erased when its owner object is destroyed. With no application object, or
 * before the first apply_theme, every read falls back to the dark table.
 */
#include "gui/widgets/theme.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QObject>
#include <QStyleHints>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

const ThemeColors& dark_colors() {
  // A function-local static built once on first call, so the returned reference stays valid until
  // program exit; this is what lets the hub keep a plain pointer to it.
  static const ThemeColors c{
      .name = "dark",
      .window = QColor("#1e1f22"),
      .surface = QColor("#2b2d31"),
      .surface_alt = QColor("#17181a"),
      .border = QColor("#3c3f45"),
      .hover = QColor("#35373c"),
      .selected = QColor("#1a2d5e"),
      .text = QColor("#e6e6e6"),
      .text_dim = QColor("#a1a4aa"),
      .accent = QColor("#70b0fb"),
      .danger = QColor("#fc8f8f"),
      .warning = QColor("#f59e0b"),
      .success = QColor("#22c55e"),
      .on_accent = QColor("#ffffff"),
      .primary = QColor("#2563eb"),
      .primary_hover = QColor("#1d4ed8"),
      .danger_fill = QColor("#dc2626"),
      .danger_surface = QColor("#3b1f22"),
      .user_bubble = QColor("#2563eb"),
      .other_bubble = QColor("#383a40"),
      .code_background = QColor("#111214"),
      .code_text = QColor("#fb923c"),
      .code_plain = QColor("#e6e6e6"),
      .code_dim = QColor("#a1a4aa"),
  };
  return c;
}

const ThemeColors& light_colors() {
  static const ThemeColors c{
      .name = "light",
      .window = QColor("#f7f7f8"),
      .surface = QColor("#ffffff"),
      .surface_alt = QColor("#ececf0"),
      .border = QColor("#d4d4d8"),
      .hover = QColor("#e4e4e7"),
      .selected = QColor("#dbeafe"),
      .text = QColor("#18181b"),
      .text_dim = QColor("#565b66"),
      .accent = QColor("#1d4ed8"),
      .danger = QColor("#b91c1c"),
      .warning = QColor("#8a5300"),
      .success = QColor("#166534"),
      .on_accent = QColor("#ffffff"),
      .primary = QColor("#2563eb"),
      .primary_hover = QColor("#1d4ed8"),
      .danger_fill = QColor("#dc2626"),
      .danger_surface = QColor("#fef2f2"),
      .user_bubble = QColor("#2563eb"),
      .other_bubble = QColor("#e4e4e7"),
      .code_background = QColor("#1f2937"),
      .code_text = QColor("#fdba74"),
      .code_plain = QColor("#e5e7eb"),
      .code_dim = QColor("#b4bac4"),
  };
  return c;
}

namespace {

// The theme state of the application, kept on the application object (its
// child), so that it lives and dies with it. Created before any theme is
// applied, it records the platform's own palette first.
class ThemeHub : public QObject {
 public:
  // Must run before any apply_theme: once a theme palette is set, QGuiApplication::palette()
  // returns the theme's own window colour, and system_prefers_light would then only see its own
  // choice.
  explicit ThemeHub(QObject* parent) : QObject(parent) {
    setObjectName("quorvan_theme");
    platform_window = QGuiApplication::palette().color(QPalette::Window);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // Scheme changes reapply the theme only while the stored mode is system; an explicit dark or
    // light choice ignores them.
    QObject::connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this,
                     [this](Qt::ColorScheme) {
                       if (mode == ThemeMode::system) apply_theme(ThemeMode::system);
                     });
#endif
  }

  QColor platform_window;
  ThemeMode mode = ThemeMode::dark;
  const ThemeColors* colors = &dark_colors();
  // Ids only grow, so a destroyed owner erasing its id never removes a later registration;
  // std::map keeps restyles in registration order.
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void(const ThemeColors&)>> restyles;
};

// Returns null when no QCoreApplication exists, and every caller checks for that. The hub is
// deleted with the application, taking its restyles with it.
ThemeHub* theme_hub() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return nullptr;
  // Only the hub carries this name among the application's children.
  if (auto* hub = app->findChild<QObject*>("quorvan_theme", Qt::FindDirectChildrenOnly))
    return static_cast<ThemeHub*>(hub);
  return new ThemeHub(app);
}

}  // namespace

// The comparison is exact, so "Light" or an empty string gives dark.
ThemeMode theme_mode_from(const std::string& name) {
  if (name == "light") return ThemeMode::light;
  if (name == "system") return ThemeMode::system;
  return ThemeMode::dark;
}

// Any value not matched by the switch, including an integer cast outside the enum, reaches the
// final return and is named "dark".
const char* theme_mode_name(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return "light";
    case ThemeMode::system:
      return "system";
    case ThemeMode::dark:
      break;
  }
  return "dark";
}

bool system_prefers_light() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  const Qt::ColorScheme scheme = QGuiApplication::styleHints()->colorScheme();
  // An Unknown scheme falls through to the lightness test below.
  if (scheme != Qt::ColorScheme::Unknown) return scheme == Qt::ColorScheme::Light;
#endif
  const ThemeHub* hub = theme_hub();
  const QColor window =
      hub != nullptr ? hub->platform_window : QGuiApplication::palette().color(QPalette::Window);
  // QColor lightness runs from 0 to 255. For example, a platform window colour of #f0f0f0 has
  // lightness 240 and counts as light, while #1e1f22 has lightness 32 and counts as dark.
  return window.lightness() > 128;
}

const ThemeColors& colors_for(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return light_colors();
    case ThemeMode::system:
      // System is resolved at the time of the call; only a later apply_theme, such as the one run
      // by the hub's scheme signal, picks up a new scheme.
      return system_prefers_light() ? light_colors() : dark_colors();
    case ThemeMode::dark:
      break;
  }
  return dark_colors();
}

const ThemeColors& colors_for(const std::string& mode) {
  return colors_for(theme_mode_from(mode));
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
  p.setColor(QPalette::BrightText, c.on_accent);
  p.setColor(QPalette::ToolTipBase, c.surface);
  p.setColor(QPalette::ToolTipText, c.text);
  p.setColor(QPalette::PlaceholderText, c.text_dim);
  p.setColor(QPalette::Highlight, c.primary);  // on_accent text reads on it
  p.setColor(QPalette::HighlightedText, c.on_accent);
  p.setColor(QPalette::Link, c.accent);
  p.setColor(QPalette::LinkVisited, c.accent);
  // The frame and bevel shades of the style.
  p.setColor(QPalette::Light, c.hover);
  p.setColor(QPalette::Midlight, c.hover);
  p.setColor(QPalette::Mid, c.border);
  p.setColor(QPalette::Dark, c.border);
  p.setColor(QPalette::Shadow, QColor(0, 0, 0));
  // The two-argument setColor calls above fill every colour group; this loop runs after them, so
  // only the Disabled group's three text roles change to the dim colour.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, c.text_dim);
  return p;
}

// Alpha is ignored. For example, white on black gives luminances 1 and 0 and a ratio of (1 + 0.05)
// / (0 + 0.05) = 21, while any colour against itself gives 1.
double contrast_ratio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) {
      // sRGB linearisation. A channel of 0.5 becomes ((0.5 + 0.055) / 1.055)^2.4, which is about
      // 0.214.
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

const ThemeColors& current_colors() {
  const ThemeHub* hub = theme_hub();
  return hub != nullptr ? *hub->colors : dark_colors();
}

ThemeMode current_theme_mode() {
  const ThemeHub* hub = theme_hub();
  return hub != nullptr ? hub->mode : ThemeMode::dark;
}

void apply_theme(ThemeMode mode) {
  ThemeHub* hub = theme_hub();
  if (hub == nullptr) return;
  const ThemeColors& colors = colors_for(mode);
  // Mode and colours are stored before the palette is set and before the restyles run, so a
  // restyle that calls current_colors() or current_theme_mode() already sees the new theme.
  hub->mode = mode;
  hub->colors = &colors;
  // Under a QCoreApplication or QGuiApplication without widgets, the palette step is skipped, but
  // the stored state and the restyles are still updated.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr)
    QApplication::setPalette(palette_for(colors));
  // A restyle may register or remove others; run those present now.
  std::vector<std::uint64_t> ids;
  ids.reserve(hub->restyles.size());
  for (const auto& [id, fn] : hub->restyles) ids.push_back(id);
  for (std::uint64_t id : ids) {
    auto it = hub->restyles.find(id);
    if (it == hub->restyles.end()) continue;
    // The callable is copied so that erasing its map entry from inside the restyle does not
    // destroy the function while it is still running.
    const auto restyle = it->second;
    // An exception in one restyle is logged, and the remaining restyles still run.
    guarded("theme restyle", [&] { restyle(colors); });
  }
}

void on_theme_change(QObject* owner, std::function<void(const ThemeColors&)> restyle) {
  // Runs immediately even when the hub or the owner is null; in that case it is a one-off call and
  // nothing is registered.
  guarded("theme restyle", [&] { restyle(current_colors()); });
  ThemeHub* hub = theme_hub();
  if (hub == nullptr || owner == nullptr) return;
  const std::uint64_t id = hub->next_id++;
  hub->restyles.emplace(id, std::move(restyle));
  // The hub is the connection's context, so the erase lambda is dropped if the hub is destroyed
  // first. Erasing an id that is already gone does nothing.
  QObject::connect(owner, &QObject::destroyed, hub, [hub, id] { hub->restyles.erase(id); });
}

void themed_style(QWidget* widget, std::function<QString(const ThemeColors&)> sheet) {
  // Capturing the raw widget pointer holds up because the registration is erased when that same
  // widget is destroyed.
  on_theme_change(widget, [widget, sheet = std::move(sheet)](const ThemeColors& c) {
    widget->setStyleSheet(sheet(c));
  });
}

// Only sets the colour once, on a copy of the widget's current palette; to follow theme changes,
// call it from an on_theme_change restyle.
void set_text_color(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

}  // namespace quorvan::gui
