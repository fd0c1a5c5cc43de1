/*
 * A virtualised chat view. ChatListModel keeps rows in a vector whose ids rise from top to bottom,
 * so any id is found by binary search. ChatRowDelegate builds a ChatMessage per row on demand and
 * keeps up to 256 in a most-recently-used cache. It gives sizes from a stored exact height, an
 * exact layout for the last rows, or a cheap estimate, and records the real height when a row is
 * painted. ChatList wires the delegate's callbacks, follows the bottom or keeps an anchor row
 * steady across relayouts, and turns mouse drags into a per-bubble text selection held in the
 * delegate.
 */
#include "gui/widgets/chat_list.hpp"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "gui/i18n/i18n.hpp"
#include "util/utf8.hpp"

namespace quorvan::gui {

int ChatListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: any valid parent has no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  // Row text is never exposed through display or tooltip roles; only the row's id is offered,
  // under Qt::UserRole.
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return {};
  if (role == Qt::UserRole) return QVariant::fromValue<qulonglong>(rows_[index.row()].id);
  return {};
}

std::uint64_t ChatListModel::append(ChatRow row) {
  // The model assigns ids itself, overwriting whatever id the caller set.
  row.id = next_id_++;
  const int at = rowCount();
  beginInsertRows({}, at, at);
  rows_.push_back(std::move(row));
  endInsertRows();
  return rows_.back().id;
}

void ChatListModel::append_many(std::vector<ChatRow> rows) {
  if (rows.empty()) return;
  const int at = rowCount();
  // One insert notice covers the whole batch: 3 rows added after 10 existing rows announce rows 10
  // to 12.
  beginInsertRows({}, at, at + static_cast<int>(rows.size()) - 1);
  for (auto& row : rows) {
    row.id = next_id_++;
    rows_.push_back(std::move(row));
  }
  endInsertRows();
}

void ChatListModel::prepend_many(std::vector<ChatRow> rows) {
  if (rows.empty()) return;
  beginInsertRows({}, 0, static_cast<int>(rows.size()) - 1);
  // Ids are handed out from the last new row backwards while counting down, so row order still
  // matches id order as row_of's binary search needs. With next_front_id_ = F, rows a, b, c get
  // F-2, F-1, F.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) it->id = next_front_id_--;
  rows_.insert(rows_.begin(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  endInsertRows();
}

int ChatListModel::row_of(std::uint64_t id) const {
  // Rows are appended with increasing ids: binary search.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                             [](const ChatRow& row, std::uint64_t key) { return row.id < key; });
  // Returns -1 for an id that was removed, never issued, or is 0.
  return it != rows_.end() && it->id == id ? static_cast<int>(it - rows_.begin()) : -1;
}

bool ChatListModel::set_text(std::uint64_t id, const std::string& text) {
  const int row = row_of(id);
  if (row < 0) return false;
  // The delegate's cached bubble and height are not touched here; ChatList::set_row_text forgets
  // them first.
  rows_[row].text = text;
  Q_EMIT dataChanged(index(row), index(row));
  return true;
}

bool ChatListModel::replace(std::uint64_t id, ChatRow row) {
  const int at = row_of(id);
  if (at < 0) return false;
  // The old id is kept, so the row's place and the search order stay unchanged.
  row.id = id;
  rows_[at] = std::move(row);
  Q_EMIT dataChanged(index(at), index(at));
  return true;
}

bool ChatListModel::toggle_activity(std::uint64_t id) {
  const int row = row_of(id);
  // Only a non-empty array of activity can be opened or closed.
  if (row < 0 || !rows_[row].activity.is_array() || rows_[row].activity.empty()) return false;
  rows_[row].activity_open = !rows_[row].activity_open;
  Q_EMIT dataChanged(index(row), index(row));
  return true;
}

bool ChatListModel::remove(std::uint64_t id) {
  const int row = row_of(id);
  if (row < 0) return false;
  beginRemoveRows({}, row, row);
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
  return true;
}

void ChatListModel::clear() {
  beginResetModel();
  // Ids are not rewound, so ids issued after a clear never repeat earlier ones.
  rows_.clear();
  endResetModel();
}

ChatRowDelegate::ChatRowDelegate(QListView* view, ChatListModel* model, const ThemeColors& colors)
    : QStyledItemDelegate(view), view_(view), model_(model), colors_(&colors) {}

int ChatRowDelegate::row_width() const {
  // Never below 200, even in a narrower viewport.
  return std::max(200, view_->viewport()->width());
}

int ChatRowDelegate::estimate(const ChatRow& row, int width) const {
  // About 8 pixels per character and 20 per line inside the bubble.
  const int inner = std::max(80, std::min(bubble_width(row.text, row.max_width),
                                          width - 2 * ChatMessage::ROW_PADDING_X -
                                              ChatMessage::AVATAR - ChatMessage::AVATAR_GAP) -
                                     2 * ChatMessage::PADDING);
  const auto chars = static_cast<int>(utf8_length(row.text));
  const int newlines = static_cast<int>(std::count(row.text.begin(), row.text.end(), '\n'));
  const int lines = 1 + newlines + chars * 8 / inner;
  return 8 + std::max(lines * 20 + 2 * ChatMessage::PADDING, ChatMessage::AVATAR) + 18 + 8;
}

ChatMessage& ChatRowDelegate::message(int row) const {
  const ChatRow& data = model_->at(row);
  auto it = cache_.find(data.id);
  // A bubble is rebuilt when none is cached or the row's text changed since it was built. The id
  // moves to the front of order_, and the oldest ids beyond 256 are evicted. The returned
  // reference stays valid only until a later call evicts or rebuilds that row.
  if (it == cache_.end() || it->second->row().text != data.text) {
    if (it != cache_.end()) order_.remove(data.id);
    auto built = std::make_unique<ChatMessage>(data, *colors_);
    it = cache_.insert_or_assign(data.id, std::move(built)).first;
    order_.push_front(data.id);
    while (order_.size() > kCacheSize) {
      cache_.erase(order_.back());
      order_.pop_back();
    }
  } else {
    order_.remove(data.id);
    order_.push_front(data.id);
  }
  return *it->second;
}

QSize ChatRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  const int width = row_width();
  // Heights depend on width, so a new viewport width discards both stored exact heights and
  // estimates.
  if (width != heights_width_) {
    heights_.clear();
    estimates_.clear();
    heights_width_ = width;
  }
  const ChatRow& row = model_->at(index.row());
  // A live row takes the height of its index widget, or the avatar height until the widget exists.
  if (row.live) {
    QWidget* widget = live_widget ? live_widget(index) : nullptr;
    if (widget == nullptr) return {width, ChatMessage::AVATAR};
    const int height =
        widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
    return {width, std::max(height, widget->minimumSizeHint().height())};
  }
  auto it = heights_.find(row.id);
  if (it != heights_.end()) return {width, it->second};
  // The last kExactTailRows rows are laid out exactly on first ask; any other row gets an estimate
  // computed once and reused on later relayouts.
  if (index.row() >= model_->rowCount() - kExactTailRows) {
    const int height = message(index.row()).layout(width);
    heights_.emplace(row.id, height);
    return {width, height};
  }
  auto [known, inserted] = estimates_.try_emplace(row.id, 0);
  if (inserted) known->second = estimate(row, width);
  return {width, known->second};
}

void ChatRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  // Live rows are drawn by their widget, not here.
  if (model_->at(index.row()).live) return;
  ChatMessage& bubble = message(index.row());
  const int width = row_width();
  const int height = bubble.layout(width);
  // Cached bubbles are shared between paints, so every non-selected bubble has its highlight
  // reset.
  if (selection.id == bubble.row().id) {
    bubble.set_selection(selection.anchor, selection.cursor);
  } else {
    bubble.set_selection(0, 0);
  }
  // Until the view has the real height, a row taller than its estimate is
  // cut at its slot instead of drawing over its neighbours.
  painter->save();
  painter->setClipRect(option.rect);
  const QRect row_rect(option.rect.left(), option.rect.top(), width, height);
  bubble.paint(painter, row_rect);
  if (shows_regenerate && shows_regenerate(index.row()))
    bubble.paint_footer_button(painter, row_rect, qs(t("chat.regenerate", "Regenerate")));
  painter->restore();
  // A height is only recorded when the width still matches the one the stored heights belong to.
  if (width != heights_width_) return;
  auto [it, inserted] = heights_.try_emplace(bubble.row().id, height);
  if (inserted || it->second != height) {
    it->second = height;
    // The row's real height is known now: let the view lay it out again.
    QPersistentModelIndex persistent(index);
    auto* self = const_cast<ChatRowDelegate*>(this);
    // The size change is signalled on a later event-loop turn, not from inside paint; the
    // persistent index skips rows removed in between.
    QTimer::singleShot(0, self, [self, persistent] {
      if (persistent.isValid()) Q_EMIT self->sizeHintChanged(persistent);
    });
  }
}

bool ChatRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
  // Only releases on painted rows are handled. The bubble is laid out at the current width so its
  // hit areas match what was drawn, and points are made row-local. The hit tests are tried in
  // order: Regenerate button, activity line, code block (copied), then link.
  if (event->type() != QEvent::MouseButtonRelease || model_->at(index.row()).live) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  ChatMessage& bubble = message(index.row());
  bubble.layout(row_width());
  if (shows_regenerate && shows_regenerate(index.row()) &&
      bubble.footer_button_rect(qs(t("chat.regenerate", "Regenerate")))
          .contains(mouse->position().toPoint() - option.rect.topLeft())) {
    if (on_regenerate_clicked) on_regenerate_clicked();
    return true;
  }
  if (bubble.activity_toggle_at(mouse->position().toPoint() - option.rect.topLeft())) {
    if (on_activity_clicked) on_activity_clicked(bubble.row().id);
    return true;
  }
  if (const CodeBlock* code =
          bubble.code_block_at(mouse->position().toPoint() - option.rect.topLeft())) {
    code->copy();
    if (on_code_copied) on_code_copied(t("chat.code_copied", "Code copied to clipboard!"));
    return true;
  }
  const std::string link = bubble.link_at(mouse->position().toPoint() - option.rect.topLeft());
  if (!link.empty()) {
    if (on_link_clicked) {
      on_link_clicked(link);
    } else {
      QDesktopServices::openUrl(QUrl(qs(link)));
    }
    return true;
  }
  return false;
}

void ChatRowDelegate::forget(std::uint64_t id) {
  // Drops the row's bubble, exact height and estimate so the next size request or paint rebuilds
  // them.
  cache_.erase(id);
  order_.remove(id);
  heights_.erase(id);
  estimates_.erase(id);
}

void ChatRowDelegate::forget_all() {
  cache_.clear();
  order_.clear();
  heights_.clear();
  estimates_.clear();
}

ChatList::ChatList(const ThemeColors& colors, QWidget* parent) : QListView(parent) {
  setObjectName("chat_list");
  model_ = new ChatListModel(this);
  delegate_ = new ChatRowDelegate(this, model_, colors);
  setModel(model_);
  setItemDelegate(delegate_);
  delegate_->live_widget = [this](const QModelIndex& index) { return indexWidget(index); };
  delegate_->shows_regenerate = [this](int row) {
    return row == last_answer_row() && shows_regenerate();
  };
  delegate_->on_regenerate_clicked = [this] {
    // Checked again: the click may come after the run began.
    if (!shows_regenerate()) return;
    // The callable is copied before it runs, so it stays alive even if on_regenerate is reassigned
    // during the call.
    auto regenerate = on_regenerate;
    regenerate();
  };
  delegate_->on_activity_clicked = [this](std::uint64_t id) {
    // Toggling changes the bubble but not its text, so message() would not rebuild it on its own.
    // forget forces the rebuild, and the selection is cleared because document positions change.
    if (!model_->toggle_activity(id)) return;
    if (delegate_->selection.id == id) clear_selection();
    delegate_->forget(id);
    Q_EMIT delegate_->sizeHintChanged(model_->index(model_->row_of(id)));
  };
  setUniformItemSizes(false);
  // Rows are laid out in one pass with estimated heights (cheap); a row's
  // exact height replaces the estimate once it is painted.
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  verticalScrollBar()->setSingleStep(24);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setSpacing(6);
  setResizeMode(QListView::Adjust);
  setFrameShape(QFrame::NoFrame);
  set_colors(colors);
  // Follow the bottom while the user is there, also when rows grow.
  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this,
          [this, bar](int value) { stick_to_bottom_ = value >= bar->maximum() - 4; });
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (stick_to_bottom_) bar->setValue(maximum);
  });
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    // Each scroll records the anchor row. Reaching the minimum of a scrollable range calls
    // on_top_reached later; a range with max <= min is not scrollable and never triggers it.
    remember_anchor();
    if (value > bar->minimum() || bar->maximum() <= bar->minimum() || !on_top_reached) return;
    QTimer::singleShot(0, this, [this] {
      if (on_top_reached) on_top_reached();
    });
  });
}

void ChatList::set_colors(const ThemeColors& colors) {
  // The scrollbar in the theme's colours, not the platform's.
  setStyleSheet(
      QString("QListView#chat_list{background:%1;padding:14px 0;}"
              "QScrollBar:vertical{background:%1;width:10px;margin:0;border:none;}"
              "QScrollBar::handle:vertical{background:%2;border-radius:4px;min-height:30px;"
              "margin:1px 2px;}"
              "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;border:none;}"
              "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:none;}")
          .arg(colors.window.name(), colors.border.name()));
  delegate_->set_colors(colors);
  // A relayout is only scheduled when there are rows to lay out again.
  if (model_->rowCount() > 0) {
    scheduleDelayedItemsLayout();
    viewport()->update();
  }
}

std::uint64_t ChatList::add_row(ChatRow row) {
  const auto id = model_->append(std::move(row));
  // Adding rows always brings the view down, even when the user had scrolled up.
  stick_to_bottom_ = true;
  scrollToBottom();
  return id;
}

void ChatList::add_rows(std::vector<ChatRow> rows) {
  model_->append_many(std::move(rows));
  stick_to_bottom_ = true;
  scrollToBottom();
}

void ChatList::prepend_rows(std::vector<ChatRow> rows) {
  if (rows.empty()) return;
  // The anchor is taken before the insert, and the layout runs at once so updateGeometries
  // restores the anchor before the next paint.
  remember_anchor();
  model_->prepend_many(std::move(rows));
  executeDelayedItemsLayout();
}

void ChatList::remember_anchor() {
  // Skipped while updateGeometries scrolls, so its own scroll does not replace the anchor. Nothing
  // is recorded while following the bottom.
  if (restoring_) return;
  anchor_id_ = 0;
  if (stick_to_bottom_ || model_->rowCount() == 0) return;
  const int x = viewport()->width() / 2;
  // The top pixels may fall in the gap between rows, so points are probed every 2 px from the top
  // down to 2 * spacing + 2 (14 with spacing 6).
  for (int y = 0; y <= 2 * spacing() + 2; y += 2) {
    const QModelIndex index = indexAt(QPoint(x, y));
    if (!index.isValid()) continue;
    anchor_id_ = model_->at(index.row()).id;
    anchor_top_ = visualRect(index).top();
    return;
  }
}

void ChatList::updateGeometries() {
  QListView::updateGeometries();
  if (anchor_id_ == 0 || stick_to_bottom_) return;
  const int row = model_->row_of(anchor_id_);
  if (row < 0) return;
  // If 300 px of rows were inserted above the anchor, its top moves from 10 to 310, so the
  // scrollbar is moved down by 300 to keep it on screen.
  const int delta = visualRect(model_->index(row)).top() - anchor_top_;
  if (delta == 0) return;
  restoring_ = true;
  verticalScrollBar()->setValue(verticalScrollBar()->value() + delta);
  restoring_ = false;
}

void ChatList::set_row_text(std::uint64_t id, const std::string& text) {
  const int at = model_->row_of(id);
  if (at < 0) return;
  // Forgetting first drops the old height along with the stale bubble.
  delegate_->forget(id);
  model_->set_text(id, text);
  if (at == model_->rowCount() - 1) scrollToBottom();
}

std::uint64_t ChatList::add_live_row(QWidget* widget) {
  ChatRow row;
  row.live = true;
  const auto id = model_->append(std::move(row));
  // The widget is placed over the new row; live_row_changed then gives the row the widget's
  // height.
  setIndexWidget(model_->index(model_->row_of(id)), widget);
  stick_to_bottom_ = true;
  live_row_changed(id);
  return id;
}

void ChatList::live_row_changed(std::uint64_t id) {
  const int at = model_->row_of(id);
  if (at < 0) return;
  Q_EMIT delegate_->sizeHintChanged(model_->index(at));
  follow_bottom();
}

bool ChatList::replace_row(std::uint64_t id, ChatRow row) {
  const int at = model_->row_of(id);
  if (at < 0) return false;
  const QModelIndex index = model_->index(at);
  if (QWidget* widget = indexWidget(index)) {
    // The widget is detached first and deleted later, since it may still be handling an event.
    setIndexWidget(index, nullptr);
    widget->hide();
    widget->deleteLater();
  }
  delegate_->forget(id);
  // The replacing row is always painted, never live.
  row.live = false;
  model_->replace(id, std::move(row));
  Q_EMIT delegate_->sizeHintChanged(index);
  follow_bottom();
  return true;
}

void ChatList::follow_bottom() {
  if (stick_to_bottom_) scrollToBottom();
}

void ChatList::scroll_to_end() {
  stick_to_bottom_ = true;
  scrollToBottom();
}

void ChatList::clear_rows() {
  delegate_->selection = {};
  // Selection and caches go before the model rows they refer to.
  delegate_->forget_all();
  model_->clear();
}

bool ChatList::remove_row(std::uint64_t id) {
  const int at = model_->row_of(id);
  if (at < 0) return false;
  if (QWidget* widget = indexWidget(model_->index(at))) {
    setIndexWidget(model_->index(at), nullptr);
    widget->hide();
    widget->deleteLater();
  }
  // A selection in the removed row is dropped along with its cached data.
  if (delegate_->selection.id == id) delegate_->selection = {};
  delegate_->forget(id);
  return model_->remove(id);
}

int ChatList::last_answer_row() const {
  for (int i = model_->rowCount() - 1; i >= 0; --i) {
    const ChatRow& row = model_->at(i);
    // Notes after the last answer are skipped; the first row that is not a note decides.
    if (row.note) continue;
    // A question after the last answer has none yet: nothing to ask again.
    return row.is_user || row.live ? -1 : i;
  }
  return -1;
}

bool ChatList::shows_regenerate() const {
  // A missing can_regenerate counts as yes.
  return on_regenerate && (!can_regenerate || can_regenerate()) && last_answer_row() >= 0;
}

QRect ChatList::regenerate_button_rect() {
  if (!shows_regenerate()) return {};
  const int at = last_answer_row();
  const QRect rect = visualRect(model_->index(at));
  // Returns an empty rect for a row outside the viewport; otherwise the bubble's button box is
  // moved into viewport coordinates.
  if (!rect.isValid() || !viewport()->rect().intersects(rect)) return {};
  ChatMessage& bubble = delegate_->message(at);
  bubble.layout(std::max(200, viewport()->width()));
  const QRect box = bubble.footer_button_rect(qs(t("chat.regenerate", "Regenerate")));
  return box.isEmpty() ? QRect() : box.translated(rect.topLeft());
}

void ChatList::refresh_actions() {
  viewport()->update();
}

int ChatList::text_position(std::uint64_t id, QPoint pos, bool clamp) {
  const int at = model_->row_of(id);
  if (at < 0 || model_->at(at).live) return -1;
  const QRect rect = visualRect(model_->index(at));
  ChatMessage& bubble = delegate_->message(at);
  bubble.layout(std::max(200, viewport()->width()));
  QPoint local = pos - rect.topLeft();
  // Above the text box a point maps to the box's top-left (document start), below it to the
  // bottom-right (end); x is kept within the box.
  if (clamp) {
    // Past the bubble's ends the selection runs to the first or last line.
    const QRect box = bubble.bubble_rect().adjusted(ChatMessage::PADDING, ChatMessage::PADDING,
                                                    -ChatMessage::PADDING, -ChatMessage::PADDING);
    if (local.y() < box.top()) local = box.topLeft();
    if (local.y() > box.bottom()) local = box.bottomRight();
    local.setX(std::clamp(local.x(), box.left(), box.right()));
  }
  return bubble.text_position_at(local);
}

void ChatList::selection_changed() {
  viewport()->update();
}

std::string ChatList::selected_text() {
  const auto& selected = delegate_->selection;
  if (selected.empty()) return {};
  const int at = model_->row_of(selected.id);
  if (at < 0) return {};
  // Anchor may lie after cursor when the drag went backwards; both are passed as they are.
  return delegate_->message(at).text_between(selected.anchor, selected.cursor);
}

bool ChatList::copy_selection() {
  const std::string text = selected_text();
  if (text.empty()) return false;
  QGuiApplication::clipboard()->setText(qs(text));
  return true;
}

void ChatList::clear_selection() {
  delegate_->selection = {};
  selection_changed();
}

void ChatList::mousePressEvent(QMouseEvent* event) {
  selecting_ = false;
  if (event->button() == Qt::LeftButton) {
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    const bool had = !delegate_->selection.empty();
    // A press starts an empty selection (anchor equals cursor) at the pressed text position; any
    // old highlight is repainted away.
    delegate_->selection = {};
    if (index.isValid() && !model_->at(index.row()).live) {
      const std::uint64_t id = model_->at(index.row()).id;
      const int at = text_position(id, pos, false);
      if (at >= 0) {
        delegate_->selection = {id, at, at};
        selecting_ = true;
      }
    }
    if (had) selection_changed();
  }
  QListView::mousePressEvent(event);
}

void ChatList::mouseMoveEvent(QMouseEvent* event) {
  if (!selecting_ || (event->buttons() & Qt::LeftButton) == 0) {
    QListView::mouseMoveEvent(event);
    return;
  }
  // Clamped, so dragging beyond the bubble keeps the selection inside that same bubble; the base
  // class sees no such moves.
  const int at = text_position(delegate_->selection.id, event->position().toPoint(), true);
  if (at >= 0 && at != delegate_->selection.cursor) {
    delegate_->selection.cursor = at;
    selection_changed();
  }
}

void ChatList::mouseReleaseEvent(QMouseEvent* event) {
  const bool dragged = selecting_ && !delegate_->selection.empty();
  selecting_ = false;
  // Without a real drag the base class handles the release, which lets the delegate's editorEvent
  // open links or copy code.
  if (!dragged) {
    QListView::mouseReleaseEvent(event);
    return;
  }
  // A drag selects: no link opens and no code is copied. Where the system
  // has a selection clipboard, the text goes there as in other programs.
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard->supportsSelection())
    clipboard->setText(qs(selected_text()), QClipboard::Selection);
}

void ChatList::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex index = indexAt(event->pos());
  if (!index.isValid()) return;
  QMenu menu(this);
  for (const auto& [label, text] : copy_choices(index.row())) {
    // Each action copies its own text, so the menu does not depend on later row changes.
    menu.addAction(qs(label), [text] { QGuiApplication::clipboard()->setText(qs(text)); });
  }
  if (index.row() == last_answer_row() && shows_regenerate()) {
    menu.addSeparator();
    auto regenerate = on_regenerate;
    menu.addAction(qs(t("chat.regenerate", "Regenerate")), [regenerate] { regenerate(); });
  }
  menu.exec(event->globalPos());
}

std::vector<std::pair<std::string, std::string>> ChatList::copy_choices(int index) {
  std::vector<std::pair<std::string, std::string>> out;
  if (index < 0 || index >= count()) return out;
  const ChatRow& row = model_->at(index);
  if (delegate_->selection.id == row.id) {
    const std::string part = selected_text();
    if (!part.empty()) out.emplace_back(t("chat.copy_selection", "Copy selection"), part);
  }
  // A live row has no bubble, so its raw text is copied; a painted row copies the bubble's plain
  // text.
  const std::string plain = row.live ? row.text : delegate_->message(index).plain_text();
  out.emplace_back(t("chat.copy", "Copy"), plain);
  out.emplace_back(t("chat.copy_markdown", "Copy as Markdown"), row.text);
  return out;
}

}  // namespace quorvan::gui
