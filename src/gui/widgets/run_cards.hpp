// The pieces an answer row shows while a run goes on: a coloured system line,
// a step card, a tool card and the red error box.
#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <string>

namespace quorvan::gui {

// One coloured line: "info", "success", "warning", "error" or "system" (any
// other type reads as "system").
class SystemMessageWidget : public QLabel {
  Q_OBJECT

 public:
  SystemMessageWidget(const std::string& message, const std::string& msg_type,
                      QWidget* parent = nullptr);
  const std::string& msg_type() const { return type_; }

 private:
  std::string type_;
};

// One tool call: "running", "success" or "error" (others neutral), the
// result box on success and the error line on error; `params` (when not
// empty) is shown as a small line under the title.
class SkillCallWidget : public QFrame {
  Q_OBJECT

 public:
  SkillCallWidget(const std::string& skill_name, const std::string& status,
                  const std::string& result = {}, const std::string& params = {},
                  QWidget* parent = nullptr);
  const std::string& status() const { return status_; }
  const std::string& skill_name() const { return name_; }
  // Names the MCP server the tool belongs to, on a line under the title.
  void set_server(const std::string& server);
  // The title, result box and error line as shown, one per line.
  std::string shown_text() const;

 private:
  std::string name_;
  std::string status_;
};

// The card of one plan step; finish() writes its status and colours the
// border green for "finalize", light blue otherwise.
class StepCard : public QLabel {
  Q_OBJECT

 public:
  explicit StepCard(int step, QWidget* parent = nullptr);
  void finish(const std::string& status);
  int step() const { return step_; }
  bool finalized() const { return finalized_; }

 private:
  void set_border(const QColor& colour);
  int step_;
  bool finalized_ = false;
};

// "错误: " and the message in red.
class ErrorBox : public QLabel {
  Q_OBJECT

 public:
  explicit ErrorBox(const std::string& message, QWidget* parent = nullptr);
};

}  // namespace quorvan::gui
