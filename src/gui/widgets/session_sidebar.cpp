/*
 * Implements the sessions sidebar. The constructor builds the header, the new-chat button, the
 * search field, the scrollable list and the load-more button, and hooks theme and language
 * changes. Each method that edits `sessions_`, and `set_clock`, either swaps one row in place
 * through `replace_row` or calls `schedule_rebuild`. That sets `rebuild_pending_` and queues a
 * single `rebuild_when_idle` per event-loop turn, which retries while a popup is open. `rebuild`
 * throws away every row and header and regroups the filtered sessions by day. The public accessors
 * call `flush` first so they never see rows from before a pending change, and row actions reach
 * the callbacks through `defer`.
 */
#include "gui/widgets/session_sidebar.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/session_list_item.hpp"
#include "gui/widgets/ui_support.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

namespace {

// Newest first; sessions without a readable creation time last.
std::int64_t creation_key(const storage::SessionRead& session) {
  // A creation time that cannot be read maps to the smallest int64, so under the descending sort
  // such a session lands last.
  return stored_time_key(session.created_at).value_or(std::numeric_limits<std::int64_t>::min());
}

// The time of a session's last activity: its last change, else its creation.
const std::string& activity_time(const storage::SessionRead& session) {
  // Only emptiness is checked here; a non-empty but unreadable `updated_at` is still returned and
  // is handled by `activity_key`.
  return session.updated_at.empty() ? session.created_at : session.updated_at;
}

// Most recently active first; unreadable times last.
std::int64_t activity_key(const storage::SessionRead& session) {
  // Falls back to the creation key when the activity time cannot be read: a garbled `updated_at`
  // with a readable `created_at` still orders by creation, and both unreadable give the int64
  // minimum.
  return stored_time_key(activity_time(session)).value_or(creation_key(session));
}

// Each session's key is computed once before sorting, so each time string is parsed once rather
// than on every comparison. stable_sort keeps the lister's order for equal keys.
void sort_newest_first(std::vector<storage::SessionRead>& sessions) {
  std::vector<std::pair<std::int64_t, storage::SessionRead>> keyed;
  keyed.reserve(sessions.size());
  // Sessions are moved out, so `sessions` holds moved-from values until it is cleared below.
  for (auto& session : sessions) keyed.emplace_back(activity_key(session), std::move(session));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  sessions.clear();
  for (auto& [key, session] : keyed) sessions.push_back(std::move(session));
}

// Draws the new-chat plus sign. The stroke is an eighth of the size and the margin a fifth; for
// size 16 that is a 2 px stroke from 3.2 to 12.8 on each axis.
QPixmap plus_icon(const QColor& color, int size) {
  QPixmap pixmap(size, size);
  // A new QPixmap's contents are undefined, so it is cleared to transparent before drawing.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, size / 8.0, Qt::SolidLine, Qt::RoundCap));
  const qreal m = size / 5.0;
  painter.drawLine(QPointF(size / 2.0, m), QPointF(size / 2.0, size - m));
  painter.drawLine(QPointF(m, size / 2.0), QPointF(size - m, size / 2.0));
  return pixmap;
}

}  // namespace

// The clock starts as the system clock; `set_clock` can replace it.
SessionSidebar::SessionSidebar(SidebarCallbacks callbacks, SessionLister list_sessions,
                               QWidget* parent)
    : QFrame(parent),
      callbacks_(std::move(callbacks)),
      list_sessions_(std::move(list_sessions)),
      clock_(system_now) {
  setObjectName("session_sidebar");
  setFixedWidth(WIDTH);
  setAutoFillBackground(true);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 13, 12);
  column->setSpacing(10);

  auto* header = new QHBoxLayout();
  title_ = new QLabel(this);
  title_->setObjectName("sidebar_title");
  QFont title_font = title_->font();
  title_font.setPixelSize(16);
  title_font.setBold(true);
  title_->setFont(title_font);
  header->addWidget(title_);
  header->addStretch(1);
  refresh_ = new QToolButton(this);
  refresh_->setObjectName("sidebar_refresh");
  refresh_->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  refresh_->setAutoRaise(true);
  header->addWidget(refresh_);
  column->addLayout(header);

  new_chat_ = new QPushButton(this);
  new_chat_->setObjectName("sidebar_new_chat");
  new_chat_->setFixedWidth(200);
  new_chat_->setCursor(Qt::PointingHandCursor);
  themed_style(new_chat_, [](const ThemeColors& c) {
    return QString(
               "QPushButton{background:%1;color:%2;border:none;border-radius:8px;padding:8px;}"
               "QPushButton:hover{background:%3;}")
        .arg(c.primary.name(), c.on_accent.name(), c.primary_hover.name());
  });
  column->addWidget(new_chat_, 0, Qt::AlignHCenter);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFixedHeight(1);
  column->addWidget(divider);

  search_ = new QLineEdit(this);
  search_->setObjectName("sidebar_search");
  search_->setClearButtonEnabled(true);
  // Each edit trims the text and rebuilds at once rather than through `schedule_rebuild`;
  // `rebuild` also clears any pending flag.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    filter_ = text.trimmed();
    rebuild();
  });
  column->addWidget(search_);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("sidebar_list");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The list widget is made without a parent; `setWidget` below hands it to the scroll area.
  list_ = new QWidget();
  list_->setAutoFillBackground(true);
  list_column_ = new QVBoxLayout(list_);
  list_column_->setContentsMargins(0, 0, 0, 0);
  list_column_->setSpacing(4);
  scroll_->setWidget(list_);
  column->addWidget(scroll_, 1);

  load_more_ = new QPushButton(this);
  load_more_->setObjectName("sidebar_load_more");
  load_more_->setFlat(true);
  load_more_->setCursor(Qt::PointingHandCursor);
  column->addWidget(load_more_, 0, Qt::AlignHCenter);

  connect(refresh_, &QToolButton::clicked, this, [this] { refresh(); });
  connect(new_chat_, &QPushButton::clicked, this, [this] {
    // When a callback is left empty, its button does nothing.
    if (callbacks_.on_new_chat) guarded("new chat", callbacks_.on_new_chat);
  });
  connect(load_more_, &QPushButton::clicked, this, [this] {
    if (callbacks_.on_load_more) guarded("load more sessions", callbacks_.on_load_more);
  });

  // Colours: the strip's background for the sidebar and its list, the
  // theme's for everything else.
  on_theme_change(this, [this, divider, built = false](const ThemeColors& c) mutable {
    // The first run of this handler skips the rebuild. Every later run rebuilds, because rows,
    // headers and the empty label take their colours only when they are made.
    for (QWidget* strip : {static_cast<QWidget*>(this), list_}) {
      QPalette shade = strip->palette();
      shade.setColor(QPalette::Window, c.surface_alt);
      strip->setPalette(shade);
    }
    set_text_color(divider, c.border);
    set_text_color(load_more_, c.accent);
    new_chat_->setIcon(QIcon(plus_icon(c.on_accent, 16)));
    // The rows take the colours when they are made.
    if (built) rebuild();
    built = true;
  });

  // Headers and the empty-list texts are translated inside `rebuild`, so a language change runs
  // both `translate` and `rebuild`.
  translate();
  rebuild();
  observe_language(this, [this](const std::string&) {
    translate();
    rebuild();
  });
}

void SessionSidebar::translate() {
  title_->setText(qs(t("sidebar.title")));
  refresh_->setToolTip(qs(t("sidebar.refresh")));
  new_chat_->setText(qs(t("sidebar.new_chat")));
  load_more_->setText(qs(t("sidebar.load_more")));
  search_->setPlaceholderText(qs(t("sidebar.search", "Search sessions")));
}

// After the frame's own painting, draws a one-pixel line in the border colour down the right edge.
void SessionSidebar::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  painter.setPen(current_colors().border);
  painter.drawLine(width() - 1, 0, width() - 1, height());
}

void SessionSidebar::set_clock(Clock clock) {
  // An empty clock falls back to the system clock, so `clock_` is never empty when `rebuild` or
  // `replace_row` calls it. A rebuild follows because the day groups depend on "now".
  clock_ = clock ? std::move(clock) : Clock(system_now);
  schedule_rebuild();
}

// On success the fetched list replaces `sessions_` wholesale, including sessions added through
// `add_session`. An empty lister gives an empty list. Only std::exception is caught, and on
// failure nothing changes.
void SessionSidebar::refresh() {
  try {
    std::vector<storage::SessionRead> fresh =
        list_sessions_ ? list_sessions_(REFRESH_LIMIT) : std::vector<storage::SessionRead>();
    sort_newest_first(fresh);
    sessions_ = std::move(fresh);
    schedule_rebuild();
  } catch (const std::exception& e) {
    get_logger()->error("[Sidebar] Error refreshing: {}", e.what());
  }
}

void SessionSidebar::set_active(const std::optional<std::string>& session_id) {
  const std::optional<std::string> previous = active_session_id_;
  active_session_id_ = session_id;
  // The id is stored even while a rebuild is pending, because `rebuild` reads `active_session_id_`
  // when it makes rows. Otherwise only rows whose state differs are toggled, and a repaint is
  // requested only if any of them changed.
  if (rebuild_pending_ || previous == session_id) return;
  bool changed = false;
  for (SessionListItem* row : items_) {
    const bool active = session_id && row->session_id() == *session_id;
    if (active != row->is_active()) {
      row->set_active(active);
      changed = true;
    }
  }
  if (changed) update();
}

bool SessionSidebar::add_session(const storage::SessionRead& session) {
  if (contains(session.id)) return false;
  // The session is put in front without re-sorting. `rebuild` sorts each day group by activity
  // anyway, so the front position matters only between equal keys.
  sessions_.insert(sessions_.begin(), session);
  schedule_rebuild();
  return true;
}

void SessionSidebar::update_session(const storage::SessionRead& session) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const auto& listed) { return listed.id == session.id; });
  if (it == sessions_.end()) return;
  // Only a changed `created_at` triggers a full rebuild; any other change goes through
  // `replace_row`.
  const bool regroup = it->created_at != session.created_at;
  *it = session;
  if (regroup) {
    schedule_rebuild();
  } else {
    replace_row(*it);
  }
}

void SessionSidebar::update_session_stats(const std::string& session_id,
                                          std::int64_t conversation_count,
                                          std::int64_t total_tokens) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const auto& listed) { return listed.id == session_id; });
  if (it == sessions_.end()) return;
  // Unchanged counts return early, so repeated stats updates make no new row.
  if (it->conversation_count == conversation_count && it->total_tokens == total_tokens) return;
  it->conversation_count = conversation_count;
  it->total_tokens = total_tokens;
  replace_row(*it);
}

void SessionSidebar::remove_session(const std::string& session_id) {
  // erase_if removes every match, so all duplicates with this id go.
  std::erase_if(sessions_, [&](const auto& listed) { return listed.id == session_id; });
  // With the id cleared, the rebuild marks no row active.
  if (active_session_id_ == session_id) active_session_id_.reset();
  schedule_rebuild();
}

bool SessionSidebar::contains(const std::string& session_id) const {
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const auto& listed) { return listed.id == session_id; });
}

// `flush` runs a pending rebuild first, so the returned pointers belong to the current rows.
// Pointers from earlier calls may already be queued for deletion.
std::vector<SessionListItem*> SessionSidebar::items() {
  flush();
  return items_;
}

SessionListItem* SessionSidebar::item(const std::string& session_id) {
  flush();
  for (SessionListItem* row : items_)
    if (row->session_id() == session_id) return row;
  return nullptr;
}

std::vector<QString> SessionSidebar::group_titles() {
  flush();
  std::vector<QString> titles;
  for (QLabel* header : headers_) titles.push_back(header->text());
  return titles;
}

QLabel* SessionSidebar::empty_label() {
  flush();
  return empty_;
}

void SessionSidebar::replace_row(const storage::SessionRead& session) {
  // Only its own row changes: its place in the groups stays. A row whose
  // menu is open is not deleted under it; the list is rebuilt later.
  auto it = std::find_if(items_.begin(), items_.end(), [&](const SessionListItem* row) {
    return row->session_id() == session.id;
  });
  // Falls back to a full rebuild in three cases: a rebuild is already pending and will read the
  // new data, the row is not shown (filtered out or not built yet), or any popup is open.
  if (rebuild_pending_ || it == items_.end() || QApplication::activePopupWidget() != nullptr) {
    schedule_rebuild();
    return;
  }
  SessionListItem* old = *it;
  // The new row keeps the old row's highlight and is dated against the current clock time.
  auto* row = new SessionListItem(session, old->is_active(), item_actions(), clock_(), list_);
  // replaceWidget returns the layout item that held the old row. Deleting that item leaves the
  // widget alive, so the old row is hidden and deleted on a later turn rather than while it may
  // still be handling an event.
  delete list_column_->replaceWidget(old, row);
  old->hide();
  old->deleteLater();
  *it = row;
}

// Coalesces changes: the first call in a turn queues one zero-delay timer, and later calls see the
// flag and return. The timer has `this` as its context, so it does not fire after the sidebar is
// gone.
void SessionSidebar::schedule_rebuild() {
  if (rebuild_pending_) return;
  rebuild_pending_ = true;
  QTimer::singleShot(0, this, [this] { rebuild_when_idle(); });
}

void SessionSidebar::rebuild_when_idle() {
  // Returns when `flush` has already rebuilt since this timer was queued.
  if (!rebuild_pending_) return;
  // Rows are not deleted while one of their menus is open.
  if (QApplication::activePopupWidget() != nullptr) {
    // Checks again every 100 ms for as long as a popup, such as a row's menu, stays open.
    QTimer::singleShot(100, this, [this] { rebuild_when_idle(); });
    return;
  }
  rebuild();
}

void SessionSidebar::flush() {
  if (rebuild_pending_) rebuild();
}

// The flag is cleared first, so a `schedule_rebuild` triggered during this pass queues a fresh
// one. Updates are paused while widgets are swapped so that a half-built list is not painted.
void SessionSidebar::rebuild() {
  rebuild_pending_ = false;
  list_->setUpdatesEnabled(false);
  // takeAt(0) until null empties the layout, stretch items included. Widgets are hidden at once
  // but deleted on a later turn.
  while (QLayoutItem* entry = list_column_->takeAt(0)) {
    if (QWidget* widget = entry->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete entry;
  }
  items_.clear();
  headers_.clear();
  empty_ = nullptr;

  // With no sessions at all, the "empty" text is shown. A search with no matches is handled
  // separately below with its own text.
  if (sessions_.empty()) {
    empty_ = new QLabel(qs(t("sidebar.empty")), list_);
    empty_->setObjectName("sidebar_empty");
    empty_->setAlignment(Qt::AlignCenter);
    QFont font = empty_->font();
    font.setPixelSize(12);
    empty_->setFont(font);
    set_text_color(empty_, current_colors().text_dim);
    list_column_->addWidget(empty_);
    list_column_->addStretch(1);
    list_->setUpdatesEnabled(true);
    update();
    return;
  }

  const QDateTime now = clock_();
  // One bucket for each TIME_GROUPS entry. The enum's value equals its position in TIME_GROUPS, so
  // it can index the buckets. The pointers stay valid because `sessions_` is not changed during
  // this pass.
  std::vector<std::vector<const storage::SessionRead*>> groups(TIME_GROUPS.size());
  bool any = false;
  for (const auto& session : sessions_) {
    // Case-insensitive substring match on the title: the filter "plan" keeps "Trip Planning".
    if (!filter_.isEmpty() && !qs(session.title).contains(filter_, Qt::CaseInsensitive)) continue;
    // Grouping uses the last activity time, not the creation time.
    groups[static_cast<std::size_t>(time_group(activity_time(session), now))].push_back(&session);
    any = true;
  }
  // When the filter hides every session, the no-match label is shown and `empty_` is set. Every
  // bucket is then empty, so the loop below adds no header.
  if (!any) {
    empty_ = new QLabel(qs(t("sidebar.no_match", "No matching session")), list_);
    empty_->setObjectName("sidebar_empty");
    empty_->setAlignment(Qt::AlignCenter);
    set_text_color(empty_, current_colors().text_dim);
    list_column_->addWidget(empty_);
  }
  const SessionListItem::Actions actions = item_actions();
  for (std::size_t g = 0; g < TIME_GROUPS.size(); ++g) {
    auto& group = groups[g];
    if (group.empty()) continue;
    // Each group is sorted again by activity key, because `add_session` puts new sessions in front
    // without sorting.
    std::stable_sort(group.begin(), group.end(), [](const auto* a, const auto* b) {
      return activity_key(*a) > activity_key(*b);
    });
    auto* header =
        new QLabel(qs(t(std::string("sidebar.time.") + time_group_key(TIME_GROUPS[g]))), list_);
    header->setObjectName("sidebar_group");
    QFont font = header->font();
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    header->setFont(font);
    set_text_color(header, current_colors().text_dim);
    header->setContentsMargins(4, 6, 0, 2);
    list_column_->addWidget(header);
    headers_.push_back(header);
    for (const auto* session : group) {
      const bool active = active_session_id_ && *active_session_id_ == session->id;
      auto* row = new SessionListItem(*session, active, actions, now, list_);
      list_column_->addWidget(row);
      items_.push_back(row);
    }
  }
  // The trailing stretch keeps rows packed at the top of the scroll area.
  list_column_->addStretch(1);
  list_->setUpdatesEnabled(true);
  update();
}

// `on_click` is always set. Delete and rename are set only when the sidebar has those callbacks,
// so without them rows get no such menu entries.
SessionListItem::Actions SessionSidebar::item_actions() {
  SessionListItem::Actions actions;
  actions.on_click = [this](const std::string& id) { on_item_clicked(id); };
  if (callbacks_.on_delete_session) {
    actions.on_delete = [this](const std::string& id) { defer(callbacks_.on_delete_session, id); };
  }
  if (callbacks_.on_rename_session) {
    actions.on_rename = [this](const std::string& id) { defer(callbacks_.on_rename_session, id); };
  }
  return actions;
}

// The highlight moves at once; the selection callback runs on the next turn.
void SessionSidebar::on_item_clicked(const std::string& session_id) {
  set_active(session_id);
  if (callbacks_.on_select_session) defer(callbacks_.on_select_session, session_id);
}

// The callback and id are captured by value, so the deferred call does not depend on the row or
// the caller's strings once it fires.
void SessionSidebar::defer(const std::function<void(const std::string&)>& callback,
                           const std::string& id) {
  if (!callback) return;
  QTimer::singleShot(0, this, [callback, id] { guarded("sidebar action", [&] { callback(id); }); });
}

}  // namespace quorvan::gui
