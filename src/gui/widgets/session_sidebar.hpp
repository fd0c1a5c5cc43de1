// The sessions sidebar's frame: a fixed-width column with the new-chat
// button on top and the list area below, which the conversations module
// fills in.
#pragma once

#include <QFrame>
#include <functional>
#include <string>

class QPushButton;
class QVBoxLayout;

namespace quorvan::gui {

struct SidebarCallbacks {
  std::function<void()> on_new_chat;
  std::function<void(const std::string&)> on_select_session;
  std::function<void(const std::string&)> on_delete_session;
  std::function<void(const std::string&)> on_rename_session;
  std::function<void()> on_load_more;
};

class SessionSidebar : public QFrame {
 public:
  static constexpr int WIDTH = 260;
  explicit SessionSidebar(SidebarCallbacks callbacks, QWidget* parent = nullptr);
  QVBoxLayout* list_area() const { return list_area_; }
  const SidebarCallbacks& callbacks() const { return callbacks_; }

 private:
  SidebarCallbacks callbacks_;
  QPushButton* new_chat_;
  QVBoxLayout* list_area_;
};

}  // namespace quorvan::gui
