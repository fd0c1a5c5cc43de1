// The title bar of the chat area: icon and title on the left; clear and
// export buttons (hidden) and the settings button on the right. It
// re-translates itself on a language change.
#pragma once

#include <QFrame>
#include <functional>
#include <string>

class QLabel;
class QToolButton;

namespace quorvan::gui {

class Toolbar : public QFrame {
 public:
  using Callback = std::function<void()>;
  Toolbar(Callback on_settings, Callback on_clear, Callback on_export, QWidget* parent = nullptr);

  // Shows `title`, or `toolbar.new_conversation` when it is empty.
  void update_title(const std::string& title);
  QString title() const;
  QToolButton* clear_button() const { return clear_; }
  QToolButton* export_button() const { return export_; }
  QToolButton* settings_button() const { return settings_; }

 private:
  void translate();

  QLabel* title_;
  QToolButton* clear_;
  QToolButton* export_;
  QToolButton* settings_;
};

}  // namespace quorvan::gui
