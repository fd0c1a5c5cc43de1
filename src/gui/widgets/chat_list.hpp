// The scrolling chat list. Rows live in a model; a delegate lays out and
// paints a row's bubble only when the row is in view (other rows get a cheap
// estimated height until they are first shown), and keeps a bounded cache of
// laid-out bubbles. New rows scroll the list to the bottom.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "gui/widgets/chat_message.hpp"

namespace quorvan::gui {

class ChatListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  std::uint64_t append(ChatRow row);
  void append_many(std::vector<ChatRow> rows);
  // Inserts `rows` before the first row, in their order.
  void prepend_many(std::vector<ChatRow> rows);
  bool set_text(std::uint64_t id, const std::string& text);
  bool replace(std::uint64_t id, ChatRow row);
  // Opens or closes the run's list of row `id`; false when it has none.
  bool toggle_activity(std::uint64_t id);
  bool remove(std::uint64_t id);
  void clear();
  const ChatRow& at(int row) const { return rows_[row]; }
  int row_of(std::uint64_t id) const;

 private:
  std::vector<ChatRow> rows_;
  // Ids grow from the first row to the last: appended rows count up from
  // here, prepended rows down from just below it.
  static constexpr std::uint64_t kFirstId = std::uint64_t{1} << 40;
  std::uint64_t next_id_ = kFirstId;
  std::uint64_t next_front_id_ = kFirstId - 1;
};

class ChatRowDelegate : public QStyledItemDelegate {
 public:
  ChatRowDelegate(QListView* view, ChatListModel* model, const ThemeColors& colors);
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  void forget(std::uint64_t id);
  void forget_all();
  // Bubbles are laid out again in `colors` (which must outlive the delegate).
  void set_colors(const ThemeColors& colors) {
    colors_ = &colors;
    forget_all();
  }
  // The laid-out bubble of a row (built now when missing).
  ChatMessage& message(int row) const;
  // How many bubbles are laid out and kept (rows painted recently).
  std::size_t cached() const { return cache_.size(); }
  std::function<void(const std::string&)> on_code_copied;
  // A link of a painted bubble was clicked; default: the system browser.
  std::function<void(const std::string& url)> on_link_clicked;
  // The widget of a live row (null for painted rows).
  std::function<QWidget*(const QModelIndex&)> live_widget;
  // The "what was done" line of a painted answer was clicked.
  std::function<void(std::uint64_t id)> on_activity_clicked;
  // Whether painted row `row` shows the Regenerate button, and its click.
  std::function<bool(int row)> shows_regenerate;
  std::function<void()> on_regenerate_clicked;
  // The text selected in one painted bubble: positions in its document.
  struct Selection {
    std::uint64_t id = 0;
    int anchor = -1;
    int cursor = -1;
    bool empty() const { return id == 0 || anchor == cursor; }
  };
  Selection selection;

 private:
  int row_width() const;
  int estimate(const ChatRow& row, int width) const;

  QListView* view_;
  ChatListModel* model_;
  const ThemeColors* colors_;
  static constexpr std::size_t kCacheSize = 256;
  // The newest rows, shown first (the list opens at its bottom), are laid out
  // exactly from the start; the others begin with an estimate.
  static constexpr int kExactTailRows = 24;
  mutable std::list<std::uint64_t> order_;  // most recent first
  mutable std::unordered_map<std::uint64_t, std::unique_ptr<ChatMessage>> cache_;
  // Exact heights of rows laid out at `heights_width_`, and the estimates of
  // rows not laid out yet (each relayout asks every row; reading a long text
  // again for each would make the estimate the costliest part of scrolling).
  mutable std::unordered_map<std::uint64_t, int> heights_;
  mutable std::unordered_map<std::uint64_t, int> estimates_;
  mutable int heights_width_ = -1;
};

class ChatList : public QListView {
 public:
  explicit ChatList(const ThemeColors& colors, QWidget* parent = nullptr);
  // Repaints the list and every painted row in `colors` (which must outlive
  // the list: the theme's palettes do).
  void set_colors(const ThemeColors& colors);

  std::uint64_t add_row(ChatRow row);
  void add_rows(std::vector<ChatRow> rows);
  // Inserts older rows above the first one; the rows in view stay where
  // they are on screen.
  void prepend_rows(std::vector<ChatRow> rows);
  // Called (on a later turn of the event loop) when the user scrolls to the
  // top of a list taller than its view.
  std::function<void()> on_top_reached;
  void set_row_text(std::uint64_t id, const std::string& text);
  void clear_rows();
  // Appends a row shown by `widget` (the list takes it); its height follows
  // the widget's. Returns the row's id.
  std::uint64_t add_live_row(QWidget* widget);
  // A live row's widget changed its height.
  void live_row_changed(std::uint64_t id);
  // Puts `row` in the place of row `id` (a live row's widget is deleted);
  // false when the row is gone.
  bool replace_row(std::uint64_t id, ChatRow row);
  bool contains(std::uint64_t id) const { return model_->row_of(id) >= 0; }
  // Scrolls to the last row unless the user has scrolled up to read.
  void follow_bottom();
  // Scrolls to the last row.
  void scroll_to_end();
  int count() const { return model_->rowCount(); }
  const ChatRow& row(int index) const { return model_->at(index); }
  ChatListModel* chat_model() const { return model_; }
  ChatRowDelegate* chat_delegate() const { return delegate_; }
  // The context menu's copy choices for row `index`, in menu order: its
  // label and the text it copies (the part selected with the mouse when
  // there is one in that row, the answer as shown, then its Markdown).
  std::vector<std::pair<std::string, std::string>> copy_choices(int index);
  // Removes row `id`; false when it is gone.
  bool remove_row(std::uint64_t id);

  // Text selected with the mouse inside one painted bubble (pressing and
  // dragging over its text); "" when none.
  std::string selected_text();
  // Puts the selected text on the clipboard; false when nothing is selected.
  bool copy_selection();
  void clear_selection();

  // The last answer of the chat may be asked again: that row shows a
  // Regenerate button, and its context menu offers it, while
  // `can_regenerate` says yes.
  std::function<bool()> can_regenerate;
  std::function<void()> on_regenerate;
  // The index of the last row when it is a painted answer (notes after it
  // do not count), or -1 (no answer, a question after it, or the answer is
  // still being written).
  int last_answer_row() const;
  // Whether the Regenerate button shows now, and where (viewport
  // coordinates; empty when it does not show or its row is out of view).
  bool shows_regenerate() const;
  QRect regenerate_button_rect();
  // Repaints the rows' actions after what decides them changed.
  void refresh_actions();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Unless the list follows its end, the row first in view is put back
  // where it was after every layout, so rows added above it or getting
  // their real height above it do not move what the user is reading.
  void updateGeometries() override;

 private:
  void remember_anchor();
  // The document position under `pos` (viewport coordinates) in the bubble
  // of row `id`, clamped into its bubble when `clamp`; -1 when none.
  int text_position(std::uint64_t id, QPoint pos, bool clamp);
  void selection_changed();

  ChatListModel* model_;
  bool selecting_ = false;
  ChatRowDelegate* delegate_;
  bool stick_to_bottom_ = true;
  std::uint64_t anchor_id_ = 0;
  int anchor_top_ = 0;
  bool restoring_ = false;
};

}  // namespace quorvan::gui
