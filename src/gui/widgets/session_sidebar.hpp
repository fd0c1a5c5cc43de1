// SessionSidebar: the panel left of the chat that lists stored sessions,
// grouped by the day of their last activity (today, yesterday, this week,
// this month, earlier; most recently active first inside a group), with a
// header holding a refresh button, the new-chat button, a search field
// (rows whose title holds its text), the list and a load-more button. It
// highlights the active session and offers rename and delete per row.
//
// The list is rebuilt after every change; changes made in one turn of the
// event loop are rebuilt once. Every accessor below sees the rebuilt list.
// UI thread only.
#pragma once

#include <QFrame>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/widgets/session_list_item.hpp"
#include "gui/widgets/session_time.hpp"
#include "storage/records.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QScrollArea;
class QVBoxLayout;

namespace quorvan::storage {
class DatabaseManager;
}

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
  static constexpr int WIDTH = 280;
  // How many sessions a refresh lists.
  static constexpr int REFRESH_LIMIT = 50;

  // Lists the `limit` most recently updated sessions; may throw.
  using SessionLister = std::function<std::vector<storage::SessionRead>(int limit)>;

  // `list_sessions`: what `refresh` reads.
  explicit SessionSidebar(SidebarCallbacks callbacks, SessionLister list_sessions,
                          QWidget* parent = nullptr);

  // Lists the 50 most recently updated sessions, most recently active first. A
  // failure is logged and leaves the list as it was; the paging counters do
  // not change.
  void refresh();
  // Moves the highlight (none for nullopt); the list is not rebuilt.
  void set_active(const std::optional<std::string>& session_id);
  // Puts the session in front; false (and nothing changes) when a session
  // with that id is already listed.
  bool add_session(const storage::SessionRead& session);
  // Replaces the first listed session with the same id.
  void update_session(const storage::SessionRead& session);
  // Replaces the two counts of a listed session; its other fields stay.
  void update_session_stats(const std::string& session_id, std::int64_t conversation_count,
                            std::int64_t total_tokens);
  // Drops every listed session with that id; the highlight goes with it.
  void remove_session(const std::string& session_id);
  bool contains(const std::string& session_id) const;

  // The clock that places sessions in day groups (default: the system's).
  void set_clock(Clock clock);

  const std::vector<storage::SessionRead>& sessions() const { return sessions_; }
  const std::optional<std::string>& active_session_id() const { return active_session_id_; }
  const SidebarCallbacks& callbacks() const { return callbacks_; }

  // Paging counters, kept by the conversations module.
  int total_sessions = 0;
  int loaded_sessions = 0;

  // The list as shown: its rows in order, a row by id (null when not
  // shown), the group headers' texts in order.
  std::vector<SessionListItem*> items();
  SessionListItem* item(const std::string& session_id);
  std::vector<QString> group_titles();
  // The text shown in place of an empty list (null while the list has rows).
  QLabel* empty_label();

  QPushButton* new_chat_button() const { return new_chat_; }
  QPushButton* load_more_button() const { return load_more_; }
  QToolButton* refresh_button() const { return refresh_; }
  QLabel* title_label() const { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void translate();
  void schedule_rebuild();
  void rebuild_when_idle();
  void flush();
  void rebuild();
  // Rebuilds only the row of `session` (rebuilds the list when it cannot).
  void replace_row(const storage::SessionRead& session);
  SessionListItem::Actions item_actions();
  void on_item_clicked(const std::string& session_id);
  // Runs a callback on the next turn of the event loop, after the row that
  // asked for it has finished handling its event.
  void defer(const std::function<void(const std::string&)>& callback, const std::string& id);

  SidebarCallbacks callbacks_;
  SessionLister list_sessions_;
  Clock clock_;
  std::vector<storage::SessionRead> sessions_;
  QLineEdit* search_ = nullptr;
  QString filter_;  // the search text; rows whose title holds it are shown
  std::optional<std::string> active_session_id_;
  bool rebuild_pending_ = false;

  QLabel* title_;
  QToolButton* refresh_;
  QPushButton* new_chat_;
  QPushButton* load_more_;
  QScrollArea* scroll_;
  QWidget* list_;
  QVBoxLayout* list_column_;
  QLabel* empty_ = nullptr;
  std::vector<SessionListItem*> items_;
  std::vector<QLabel*> headers_;
};

}  // namespace quorvan::gui
