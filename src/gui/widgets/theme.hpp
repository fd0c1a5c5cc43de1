// The window's colours: one palette per theme (roles -> colours), the
// choice between them ("dark", "light", or "system", which follows the
// platform's colour scheme), and the restyling of every widget when the
// choice changes. Everything that draws in colour takes its colours from
// here; nothing else holds a colour of its own.
//
// All functions run on the UI thread.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <functional>
#include <string>

class QObject;
class QWidget;

namespace quorvan::gui {

enum class ThemeMode { dark, light, system };

// The colour of each role. Text roles are readable (WCAG contrast at least
// 4.5:1) on every background role they are drawn on.
struct ThemeColors {
  const char* name;    // "dark" or "light"
  QColor window;       // the main background
  QColor surface;      // raised boxes: cards, the input box, menus, dialogs' sections
  QColor surface_alt;  // sunken strips: sidebar, input strip, bottom bar
  QColor border;       // lines and frames
  QColor hover;        // a row under the pointer, the active model row
  QColor selected;     // the open session in the sidebar
  QColor text;         // body text
  QColor text_dim;     // secondary text: dates, hints, section titles
  QColor accent;       // links, accent icons and marks
  QColor danger;       // error text
  QColor warning;      // warning text
  QColor success;      // success text
  QColor on_accent;    // text on the filled buttons and the question bubble
  QColor primary;      // filled buttons
  QColor primary_hover;
  QColor danger_fill;     // buttons that delete
  QColor danger_surface;  // the background of error boxes
  QColor user_bubble;
  QColor other_bubble;
  QColor code_background;
  QColor code_text;   // inline code
  QColor code_plain;  // the text of code blocks
  QColor code_dim;    // a code block's language name
};

const ThemeColors& dark_colors();
const ThemeColors& light_colors();

// "dark", "light" or "system"; anything else is dark.
ThemeMode theme_mode_from(const std::string& name);
const char* theme_mode_name(ThemeMode mode);

// Whether the platform asks for light colours: its colour scheme where Qt
// reports one, else the lightness of the window colour of the platform's
// palette as found before the first theme was applied.
bool system_prefers_light();

const ThemeColors& colors_for(ThemeMode mode);
const ThemeColors& colors_for(const std::string& mode);

// The Qt palette of a theme: menus, dialogs, message boxes, scroll bars,
// tool tips and fields draw from it.
QPalette palette_for(const ThemeColors& colors);

// The WCAG 2 contrast ratio of two opaque colours, from 1 to 21; body text
// needs at least 4.5.
double contrast_ratio(const QColor& a, const QColor& b);

// The colours in effect: those of the last apply_theme (dark before).
const ThemeColors& current_colors();
// The mode last applied (dark before).
ThemeMode current_theme_mode();

// Makes `mode` the application's theme: its palette becomes the
// application palette and every restyle registered with on_theme_change
// runs, so the whole program repaints at once. In the system mode the
// theme follows later changes of the platform's colour scheme.
void apply_theme(ThemeMode mode);

// Runs `restyle` with the current colours now and again after every change
// of theme, for as long as `owner` lives.
void on_theme_change(QObject* owner, std::function<void(const ThemeColors&)> restyle);

// Shorthand: the style sheet `sheet(colors)` on `widget`, now and after
// every change of theme.
void themed_style(QWidget* widget, std::function<QString(const ThemeColors&)> sheet);

// The text colour of a widget (labels, buttons) through its palette.
void set_text_color(QWidget* widget, const QColor& color);

}  // namespace quorvan::gui
