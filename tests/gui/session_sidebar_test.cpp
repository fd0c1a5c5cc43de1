// The sessions sidebar on its own: day groups on an injected clock, rows,
// highlight, menus, counts and refresh from a real database.
#include <QAction>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/session_list_item.hpp"
#include "gui/widgets/session_sidebar.hpp"
#include "gui/widgets/ui_support.hpp"
#include "gui_fixture.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::gui {
namespace {

// Builds a session row with updated_at equal to created_at, so a test that orders by activity must
// set updated_at itself.
storage::SessionRead session(const std::string& id, const std::string& title,
                             const std::string& created_at, std::int64_t count = 0) {
  storage::SessionRead s;
  s.id = id;
  s.title = title;
  s.status = "active";
  s.meta_info = ordered_json::object();
  s.conversation_count = count;
  s.created_at = created_at;
  s.updated_at = created_at;
  return s;
}

// Each call opens a SessionService over db and returns its list_recent(limit); the pointer is
// captured, so db must outlive the sidebar.
SessionSidebar::SessionLister lister(storage::DatabaseManager* db) {
  return [db](int limit) { return storage::SessionService(db).list_recent(limit); };
}

// Row ids in the order the sidebar shows them.
std::vector<std::string> ids(SessionSidebar& sidebar) {
  std::vector<std::string> out;
  for (auto* item : sidebar.items()) out.push_back(item->session_id());
  return out;
}

class SidebarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Qt application must exist before any widget is made.
    quorvan::testing::gui_app();
    // Tables are created before any service reads the database.
    db_.init((home_.path() / "sidebar.db").string());
    db_.create_tables();
  }
  // Wednesday 2025-03-05 10:00 at UTC+1.
  static QDateTime now() { return QDateTime(QDate(2025, 3, 5), QTime(10, 0), QTimeZone(3600)); }
  std::unique_ptr<SessionSidebar> make(SidebarCallbacks callbacks = {}) {
    auto sidebar = std::make_unique<SessionSidebar>(std::move(callbacks), lister(&db_));
    // The clock is set before any session is added, so grouping and time labels use now() rather
    // than the machine's time.
    sidebar->set_clock(now);
    return sidebar;
  }

  quorvan::testing::TempHome home_;
  storage::DatabaseManager db_;
};

// Rows follow the last activity, not the creation; the search field keeps
// the rows whose title holds its text (any case), and says when none does.
TEST_F(SidebarTest, OrderedByLastActivityAndSearchable) {
  auto sidebar = make();
  auto old_but_active = session("a", "Trip plans", "2025-03-01 09:00:00.000000");
  // Created on March 1 but last updated today at 16:30, so this row sorts first.
  old_but_active.updated_at = "2025-03-05 16:30:00.000000";
  sidebar->add_session(old_but_active);
  sidebar->add_session(session("b", "Budget", "2025-03-05 08:00:00.000000"));
  sidebar->add_session(session("c", "trip photos", "2025-03-05 09:00:00.000000"));
  // Order is by updated_at: a at 16:30, c at 09:00, then b at 08:00.
  EXPECT_EQ(ids(*sidebar), (std::vector<std::string>{"a", "c", "b"}));

  auto* search = sidebar->findChild<QLineEdit*>("sidebar_search");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->placeholderText().toStdString(), t("sidebar.search"));
  // "TRIP" matches both "Trip plans" and "trip photos", since matching ignores case.
  search->setText("TRIP");
  EXPECT_EQ(ids(*sidebar), (std::vector<std::string>{"a", "c"}));
  search->setText("nothing like it");
  // With no match, the empty label reappears with the no_match text.
  EXPECT_TRUE(ids(*sidebar).empty());
  ASSERT_NE(sidebar->empty_label(), nullptr);
  EXPECT_EQ(sidebar->empty_label()->text().toStdString(), t("sidebar.no_match"));
  search->clear();
  EXPECT_EQ(ids(*sidebar).size(), 3u);
}

TEST_F(SidebarTest, GroupsRowsByDayNewestFirst) {
  auto sidebar = make();
  ASSERT_NE(sidebar->empty_label(), nullptr);
  // Before any session is added, the empty label shows the sidebar.empty text.
  EXPECT_EQ(sidebar->empty_label()->text().toStdString(), t("sidebar.empty"));

  sidebar->add_session(session("old", "Old", "2025-01-10 12:00:00.000000", 3));
  sidebar->add_session(session("bad", "Bad time", "not a time"));
  // 06:59 at UTC+8 on March 5 is 22:59 UTC on March 4, which is 23:59 on March 4 for this viewer,
  // so yesterday; 07:30 becomes 00:30 on March 5, so today.
  sidebar->add_session(session("y", "Yesterday", "2025-03-05 06:59:00.000000"));
  sidebar->add_session(session("t1", "Early today", "2025-03-05 07:30:00.000000"));
  sidebar->add_session(session("t2", "", "2025-03-05 16:00:00.000000", 1));
  // The empty label is removed, not merely hidden, once a row exists.
  EXPECT_EQ(sidebar->empty_label(), nullptr);

  // Only groups holding rows get a title: the January session and the unreadable one both fall in
  // earlier, and this week and this month are empty.
  const std::vector<QString> groups = sidebar->group_titles();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].toStdString(), t("sidebar.time.today"));
  EXPECT_EQ(groups[1].toStdString(), t("sidebar.time.yesterday"));
  EXPECT_EQ(groups[2].toStdString(), t("sidebar.time.earlier"));
  // Newest first within each group; the row with no readable time comes after every dated row.
  EXPECT_EQ(ids(*sidebar), (std::vector<std::string>{"t2", "t1", "y", "old", "bad"}));

  // Title, count and creation time on the viewer's clock.
  SessionListItem* untitled = sidebar->item("t2");
  // An empty title shows the sidebar.empty text instead.
  EXPECT_EQ(untitled->title_text().toStdString(), t("sidebar.empty"));
  // 16:00 at UTC+8 is 08:00 UTC, 09:00 for the viewer; the January 12:00 gives 05:00 the same way,
  // and the count text is joined to the time by a bullet.
  EXPECT_EQ(untitled->subtitle_text().toStdString(),
            tp("sidebar.msg_count", 1, {{"count", "1"}}) + " \u2022 03-05 09:00");
  EXPECT_EQ(sidebar->item("old")->subtitle_text().toStdString(),
            tp("sidebar.msg_count", 3, {{"count", "3"}}) + " \u2022 01-10 05:00");
  // A session whose time cannot be read shows no time.
  EXPECT_EQ(sidebar->item("bad")->subtitle_text().toStdString(), t("sidebar.new_session"));
}

TEST_F(SidebarTest, AddingAListedSessionChangesNothing) {
  auto sidebar = make();
  EXPECT_TRUE(sidebar->add_session(session("a", "First", "2025-03-05 07:30:00.000000")));
  // A second add with a listed id returns false and keeps the first title.
  EXPECT_FALSE(sidebar->add_session(session("a", "Again", "2025-03-05 08:30:00.000000")));
  ASSERT_EQ(sidebar->sessions().size(), 1u);
  EXPECT_EQ(sidebar->item("a")->title_text(), "First");
}

TEST_F(SidebarTest, StatsTitlesAndRemovalKeepTheOtherFields) {
  auto sidebar = make();
  sidebar->add_session(session("a", "Alpha", "2025-03-05 07:30:00.000000"));
  sidebar->add_session(session("b", "Beta", "2025-03-04 07:30:00.000000"));
  sidebar->set_active("a");

  sidebar->update_session_stats("a", 4, 120);
  // The entry for a sits at index 1 of sessions(), as the next line checks.
  const auto& alpha = sidebar->sessions()[1];
  EXPECT_EQ(alpha.id, "a");
  EXPECT_EQ(alpha.title, "Alpha");
  EXPECT_EQ(alpha.created_at, "2025-03-05 07:30:00.000000");
  EXPECT_EQ(alpha.conversation_count, 4);
  EXPECT_EQ(alpha.total_tokens, 120);
  EXPECT_TRUE(sidebar->item("a")->subtitle_text().startsWith(
      qs(tp("sidebar.msg_count", 4, {{"count", "4"}}))));
  // Updating the stats keeps the highlight.
  EXPECT_TRUE(sidebar->item("a")->is_active());

  storage::SessionRead renamed = sidebar->sessions()[1];
  renamed.title = "Renamed";
  // update_session replaces the entry with the same id and refreshes its row.
  sidebar->update_session(renamed);
  EXPECT_EQ(sidebar->item("a")->title_text(), "Renamed");
  // An unknown id is ignored rather than added.
  sidebar->update_session(session("unknown", "x", ""));
  EXPECT_EQ(sidebar->sessions().size(), 2u);

  sidebar->remove_session("a");
  // Removing the active session clears the active id, and no other row takes the highlight.
  EXPECT_FALSE(sidebar->active_session_id().has_value());
  EXPECT_EQ(ids(*sidebar), std::vector<std::string>{"b"});
  EXPECT_FALSE(sidebar->item("b")->is_active());
}

TEST_F(SidebarTest, ClickMovesTheHighlightWithoutRebuildingThenSelects) {
  std::vector<std::string> selected;
  SidebarCallbacks callbacks;
  callbacks.on_select_session = [&](const std::string& id) { selected.push_back(id); };
  auto sidebar = make(callbacks);
  sidebar->add_session(session("a", "Alpha", "2025-03-05 07:30:00.000000"));
  sidebar->add_session(session("b", "Beta", "2025-03-04 07:30:00.000000"));
  sidebar->set_active("a");
  // Row pointers are kept to show that the click reuses the same widgets.
  const auto before = sidebar->items();
  // The sidebar is sized and shown so the mouse click lands on a visible row.
  sidebar->resize(SessionSidebar::WIDTH, 600);
  sidebar->show();
  QTest::qWait(20);

  QTest::mouseClick(sidebar->item("b"), Qt::LeftButton);
  EXPECT_EQ(sidebar->items(), before);  // same rows, not rebuilt
  EXPECT_TRUE(sidebar->item("b")->is_active());
  EXPECT_FALSE(sidebar->item("a")->is_active());
  EXPECT_EQ(sidebar->active_session_id(), "b");
  // The selection callback is queued, so it runs only when the event loop turns again, here during
  // qWait.
  EXPECT_TRUE(selected.empty());  // the callback runs on the next turn
  QTest::qWait(20);
  EXPECT_EQ(selected, std::vector<std::string>{"b"});

  // Passing nullopt clears the highlight from every row.
  sidebar->set_active(std::nullopt);
  for (auto* item : sidebar->items()) EXPECT_FALSE(item->is_active());
}

TEST_F(SidebarTest, MenuHoldsOnlyTheActionsGiven) {
  auto bare = make();
  bare->add_session(session("a", "Alpha", "2025-03-05 07:30:00.000000"));
  // Without rename or delete callbacks a row has no menu button at all.
  EXPECT_EQ(bare->item("a")->menu_button(), nullptr);

  std::string renamed, deleted;
  SidebarCallbacks callbacks;
  callbacks.on_rename_session = [&](const std::string& id) { renamed = id; };
  callbacks.on_delete_session = [&](const std::string& id) { deleted = id; };
  auto sidebar = make(callbacks);
  sidebar->add_session(session("a", "Alpha", "2025-03-05 07:30:00.000000"));
  SessionListItem* item = sidebar->item("a");
  ASSERT_NE(item->menu_button(), nullptr);
  EXPECT_EQ(item->menu_button()->toolTip().toStdString(), t("sidebar.tooltip_actions"));
  const auto actions = item->menu()->actions();
  // One action per callback given, rename before delete.
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text().toStdString(), t("sidebar.rename"));
  EXPECT_EQ(actions[1]->text().toStdString(), t("sidebar.delete"));
  actions[0]->trigger();
  actions[1]->trigger();
  // The actions' callbacks are checked only after the short wait, letting any queued call run.
  QTest::qWait(20);
  EXPECT_EQ(renamed, "a");
  EXPECT_EQ(deleted, "a");

  SidebarCallbacks rename_only;
  rename_only.on_rename_session = [](const std::string&) {};
  auto partial = make(rename_only);
  partial->add_session(session("a", "Alpha", "2025-03-05 07:30:00.000000"));
  // With only a rename callback the menu has a single action.
  EXPECT_EQ(partial->item("a")->menu()->actions().size(), 1);
}

TEST_F(SidebarTest, HoverTintsOnlyInactiveRows) {
  auto sidebar = make();
  sidebar->add_session(session("a", "Alpha", "2025-03-05 07:30:00.000000"));
  sidebar->add_session(session("b", "Beta", "2025-03-04 07:30:00.000000"));
  sidebar->set_active("a");
  SessionListItem* active = sidebar->item("a");
  SessionListItem* idle = sidebar->item("b");
  // The active row has a visible tint (alpha above zero), while an idle row stays transparent.
  const QColor blue = active->target_background();
  EXPECT_GT(blue.alpha(), 0);
  EXPECT_EQ(idle->target_background().alpha(), 0);

  // Enter and leave events are sent straight to the row, so no real pointer is needed.
  auto hover = [](QWidget* w, bool in) {
    if (in) {
      QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
      QCoreApplication::sendEvent(w, &enter);
    } else {
      QEvent leave(QEvent::Leave);
      QCoreApplication::sendEvent(w, &leave);
    }
  };
  hover(idle, true);
  // Hovering an idle row gives it a tint different from the active one.
  const QColor grey = idle->target_background();
  EXPECT_GT(grey.alpha(), 0);
  EXPECT_NE(grey, blue);
  hover(idle, false);
  EXPECT_EQ(idle->target_background().alpha(), 0);
  hover(active, true);
  hover(active, false);
  // Hover on the active row leaves its tint unchanged once the pointer leaves.
  EXPECT_EQ(active->target_background(), blue);
  // Losing the highlight while hovered leaves the hover tint.
  hover(active, true);
  // Moving the highlight while a is still hovered gives a the hover tint and b the active tint.
  sidebar->set_active("b");
  EXPECT_EQ(active->target_background(), grey);
  EXPECT_EQ(idle->target_background(), blue);
}

TEST_F(SidebarTest, LanguageSwitchRetranslatesTheListAndButtons) {
  auto sidebar = make();
  sidebar->add_session(session("a", "", "2025-03-05 07:30:00.000000"));
  ASSERT_EQ(get_current_language(), "en-US");
  // After the switch, each text is compared with t() in the new language, so the sidebar must have
  // retranslated its existing widgets.
  ASSERT_TRUE(set_language("zh-CN", false));
  EXPECT_EQ(sidebar->group_titles().front().toStdString(), t("sidebar.time.today"));
  EXPECT_EQ(sidebar->item("a")->title_text().toStdString(), t("sidebar.empty"));
  EXPECT_EQ(sidebar->new_chat_button()->text().toStdString(), t("sidebar.new_chat"));
  EXPECT_EQ(sidebar->load_more_button()->text().toStdString(), t("sidebar.load_more"));
  EXPECT_EQ(sidebar->refresh_button()->toolTip().toStdString(), t("sidebar.refresh"));
  EXPECT_EQ(sidebar->title_label()->text().toStdString(), t("sidebar.title"));
  // English is restored so later tests see English, which the literal "Today" confirms.
  ASSERT_TRUE(set_language("en-US", false));
  EXPECT_EQ(sidebar->group_titles().front(), "Today");
}

TEST_F(SidebarTest, RefreshListsRecentSessionsMostRecentlyActiveFirst) {
  storage::SessionService service(&db_);
  const std::string first = service.create({.title = "first"}).id;
  const std::string second = service.create({.title = "second"}).id;
  const std::string third = service.create({.title = "third"}).id;
  // Updating first makes it the most recently changed, so refresh lists it before third and
  // second, which follow by creation.
  service.update(first, {.title = "first, touched"});  // most recently updated now

  auto sidebar = make();
  // The counts are preset to show that refresh leaves them unchanged.
  sidebar->total_sessions = 7;
  sidebar->loaded_sessions = 3;
  sidebar->refresh();
  EXPECT_EQ(ids(*sidebar), (std::vector<std::string>{first, third, second}));
  EXPECT_EQ(sidebar->total_sessions, 7);
  EXPECT_EQ(sidebar->loaded_sessions, 3);

  // A database that cannot be read leaves the list as it was.
  storage::DatabaseManager closed;
  auto broken = std::make_unique<SessionSidebar>(SidebarCallbacks{}, lister(&closed));
  broken->add_session(session("kept", "Kept", "2025-03-05 07:30:00.000000"));
  broken->refresh();
  EXPECT_EQ(ids(*broken), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace quorvan::gui
