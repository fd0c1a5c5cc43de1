// The title bar of the chat area: the sidebar button (narrow windows), icon
// and title on the left; clear and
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
  // The button that shows or hides the session sidebar (shown only while
  // the window is too narrow to keep the sidebar open beside the chat).
  QToolButton* sidebar_button() const { return sidebar_; }
  void set_on_sidebar(Callback on_sidebar) { on_sidebar_ = std::move(on_sidebar); }

 private:
  void translate();

  QLabel* title_;
  QToolButton* clear_;
  QToolButton* export_;
  QToolButton* settings_;
  QToolButton* sidebar_;
  Callback on_sidebar_;
};

}  // namespace quorvan::gui
