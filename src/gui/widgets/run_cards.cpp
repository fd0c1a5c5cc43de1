/*
 * Builds the labels and frames an answer row shows during a run. Each is styled by a stylesheet
 * string built once, from the current theme, when it is constructed. Status strings choose colours
 * and icons by exact match, with a neutral look for anything else. SkillCallWidget grows a column
 * of optional labels that are found later by object name, so set_server and shown_text depend on
 * those names staying as they are. StepCard starts in progress, and finish() rewrites its text and
 * border.
 */
#include "gui/widgets/run_cards.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/ui_support.hpp"
#include "util/utf8.hpp"

namespace quorvan::gui {

namespace {

// Two CSS colour strings, text then background, fed straight into a stylesheet.
struct Shade {
  const char* text;
  const char* background;
};

// Matching is exact and case-sensitive, so "system", an empty string and any unknown type all get
// the last pair.
Shade system_shade(const std::string& type) {
  // Light text on a deep shade of the same hue: each pair above 4.5:1.
  if (type == "info") return {"#BBDEFB", "#0D47A1"};
  if (type == "success") return {"#C8E6C9", "#1B5E20"};
  if (type == "warning") return {"#FFE0B2", "#7F2C00"};
  if (type == "error") return {"#FFEBEE", "#B71C1C"};
  return {"#BDBDBD", "#212121"};
}

// Cards sit on the answer bubble's colour; their texts are readable there.
QString card_background() {
  // Read once when a card builds its stylesheet, so existing cards keep the colour they were made
  // with.
  return current_colors().other_bubble.name();
}

}  // namespace

SystemMessageWidget::SystemMessageWidget(const std::string& message, const std::string& msg_type,
                                         QWidget* parent)
    : QLabel(qs(message), parent), type_(msg_type) {
  const Shade shade = system_shade(msg_type);
  setObjectName("system_message");
  setAlignment(Qt::AlignCenter);
  setWordWrap(true);
  setStyleSheet(QString("QLabel{color:%1;background:%2;font-size:12px;font-weight:500;"
                        "padding:6px 12px;border-radius:4px;margin:8px 0;}")
                    .arg(shade.text, shade.background));
}

SkillCallWidget::SkillCallWidget(const std::string& skill_name, const std::string& status,
                                 const std::string& result, const std::string& params,
                                 QWidget* parent)
    : QFrame(parent), name_(skill_name), status_(status) {
  // These defaults cover any status other than the three below: this icon, the dim colour for
  // border and icon, and the normal title colour.
  const char* icon = "\xF0\x9F\x94\xA7";  // wrench
  const ThemeColors& c = current_colors();
  QString colour = c.text_dim.name();
  QString title_colour = c.text.name();
  if (status == "running") {
    icon = "\xE2\x8F\xB3";  // hourglass
    // Each known status tints the icon, the left border and the title alike.
    colour = title_colour = c.warning.name();
  } else if (status == "success") {
    icon = "\xE2\x9C\x85";  // check
    colour = title_colour = c.success.name();
  } else if (status == "error") {
    icon = "\xE2\x9D\x97";  // error sign
    colour = title_colour = c.danger.name();
  }
  setObjectName("skill_call");
  setStyleSheet(QString("QFrame#skill_call{background:%1;border-radius:6px;"
                        "border-left:3px solid %2;margin:4px 0 4px 48px;padding:8px 12px;}")
                    .arg(card_background(), colour));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 8, 12, 8);
  column->setSpacing(4);
  auto* header = new QHBoxLayout;
  // The icon literals are UTF-8 bytes, hence fromUtf8.
  auto* icon_label = new QLabel(QString::fromUtf8(icon), this);
  icon_label->setObjectName("skill_icon");
  icon_label->setStyleSheet(QString("font-size:18px;color:%1;").arg(colour));
  auto* title = new QLabel(qs("Using skill: " + skill_name), this);
  title->setObjectName("skill_title");
  title->setStyleSheet(QString("font-size:13px;font-weight:500;color:%1;").arg(title_colour));
  header->addWidget(icon_label);
  header->addWidget(title, 1);
  column->addLayout(header);
  if (!params.empty()) {
    auto* line = new QLabel(qs(t("chat.skill_params", std::nullopt, {{"params", params}})), this);
    line->setObjectName("skill_params");
    line->setWordWrap(true);
    line->setStyleSheet(
        QString("font-size:10px;color:%1;font-family:monospace;").arg(c.text_dim.name()));
    column->addWidget(line);
  }
  // A result is shown only on success. One whose utf8_length is 350 is cut to its first 300 with
  // "..." appended, while exactly 300 passes whole. Plain text keeps any markup in the result from
  // being rendered.
  if (status == "success" && !result.empty()) {
    const std::string shown =
        utf8_length(result) > 300 ? utf8_truncate(result, 300) + "..." : result;
    auto* box = new QLabel(qs(shown), this);
    box->setObjectName("skill_result");
    box->setWordWrap(true);
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setStyleSheet(QString("QLabel{background:%1;color:%2;font-size:11px;font-family:monospace;"
                               "padding:6px;border-radius:4px;}")
                           .arg(c.code_background.name(), c.code_plain.name()));
    column->addWidget(box);
  } else if (status == "error") {
    // On error an empty result still gets a fixed line, so an error card always shows one.
    auto* line = new QLabel(qs(result.empty() ? "Execution failed" : "Error: " + result), this);
    line->setObjectName("skill_error");
    line->setWordWrap(true);
    line->setTextFormat(Qt::PlainText);
    line->setStyleSheet(QString("font-size:11px;color:%1;").arg(c.danger.name()));
    column->addWidget(line);
  }
}

void SkillCallWidget::set_server(const std::string& server) {
  // Does nothing for an empty name, and later calls are ignored once a server line exists, so a
  // card shows at most one.
  if (server.empty() || findChild<QLabel*>("skill_server") != nullptr) return;
  // Index 1 in the column is just after the header row at index 0, so the line comes ahead of any
  // params line.
  auto* line = new QLabel(qs(t("chat.mcp_server", std::nullopt, {{"server", server}})), this);
  line->setObjectName("skill_server");
  line->setTextFormat(Qt::PlainText);
  line->setStyleSheet("font-size:11px;color:#BDBDBD;");
  // Right under the title row.
  static_cast<QVBoxLayout*>(layout())->insertWidget(1, line);
}

std::string SkillCallWidget::shown_text() const {
  std::string out;
  // Labels are gathered in this fixed order, not in layout order. Absent ones are skipped,
  // newlines go only between found texts, and the icon label is left out.
  for (const char* name :
       {"skill_title", "skill_server", "skill_params", "skill_result", "skill_error"}) {
    if (auto* label = findChild<QLabel*>(name)) {
      if (!out.empty()) out += "\n";
      out += ss(label->text());
    }
  }
  return out;
}

StepCard::StepCard(int step, QWidget* parent)
    : QLabel(qs(t("chat.step_progress", std::nullopt, {{"step", std::to_string(step)}})), parent),
      step_(step) {
  setObjectName("step_card");
  setWordWrap(true);
  set_border(current_colors().accent);
}

// Only the exact status "finalize" marks the card finalized. A later call with another status
// clears the flag and restores the accent border.
void StepCard::finish(const std::string& status) {
  setText(qs(t("chat.step_finalize", std::nullopt,
               {{"step", std::to_string(step_)}, {"status", status}})));
  finalized_ = status == "finalize";
  set_border(finalized_ ? current_colors().success : current_colors().accent);
}

void StepCard::set_border(const QColor& colour) {
  // Only the border colour varies; the text always takes the accent colour.
  setStyleSheet(QString("QLabel#step_card{color:%1;font-size:12px;background:%2;padding:8px 12px;"
                        "border-radius:6px;border-left:3px solid %3;margin:4px 0 4px 20px;}")
                    .arg(current_colors().accent.name(), card_background(), colour.name()));
}

ErrorBox::ErrorBox(const std::string& message, QWidget* parent)
    : QLabel(qs(t("chat.error_line", "错误: {message}", {{"message", message}})), parent) {
  setObjectName("error_box");
  setWordWrap(true);
  // Plain text shows the message literally, even if it contains markup.
  setTextFormat(Qt::PlainText);
  // Error text on the error surface: above 4.5:1 in both themes.
  setStyleSheet(QString("QLabel#error_box{color:%1;background:%2;border:1px solid %1;padding:8px;"
                        "border-radius:4px;}")
                    .arg(current_colors().danger.name(), current_colors().danger_surface.name()));
}

}  // namespace quorvan::gui
