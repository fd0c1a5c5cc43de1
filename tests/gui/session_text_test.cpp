// The plain rules behind the sidebar and the stored titles: day groups and
// time labels on an injected clock.
#include <gtest/gtest.h>

#include <QTimeZone>
#include <optional>
#include <string>

#include "gui/widgets/session_time.hpp"

namespace quorvan::gui {
namespace {

// A viewer one hour east of UTC, so that stored UTC+8 times cross midnight.
QDateTime at(int year, int month, int day, int hour = 10, int minute = 0) {
  // A fixed offset of 3600 seconds, so results do not depend on the machine's time zone.
  return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone(3600));
}

// One table row; name is printed when its check fails.
struct GroupCase {
  const char* name;
  QDateTime now;
  std::string created_at;
  TimeGroup expected;
};

TEST(SessionTime, GroupsByTheViewersDate) {
  const QDateTime wednesday = at(2025, 3, 5);
  const QDateTime monday = at(2025, 3, 3, 9);
  const QDateTime first_of_october = at(2025, 10, 1, 12);  // a Wednesday
  const QDateTime first_of_april = at(2025, 4, 1);         // a Tuesday
  // Text without an offset is read as UTC+8, an ISO offset or Z is used as written, and weeks
  // start on Monday: Sunday March 2 is this month but not this week; on Wednesday October 1,
  // Monday September 29 is this week, while Sunday September 28 is neither this week nor this
  // month, so earlier; empty, unreadable, impossible or badly offset text is earlier.
  const GroupCase cases[] = {
      {"00:30 today (stored date is today)", wednesday, "2025-03-05 07:30:00.000000",
       TimeGroup::today},
      {"23:59 yesterday (stored date is today)", wednesday, "2025-03-05 06:59:00.000000",
       TimeGroup::yesterday},
      {"ISO text without offset", wednesday, "2025-03-05T07:30:00", TimeGroup::today},
      {"ISO text with its own offset", wednesday, "2025-03-05T00:30:00+01:00", TimeGroup::today},
      {"UTC text", wednesday, "2025-03-04T23:30:00Z", TimeGroup::today},
      {"Monday of this week", wednesday, "2025-03-03 17:00:00.000000", TimeGroup::this_week},
      {"Sunday before, same month", wednesday, "2025-03-02 17:00:00.000000", TimeGroup::this_month},
      {"last month", wednesday, "2025-02-28 17:00:00.000000", TimeGroup::earlier},
      {"yesterday in the previous week", monday, "2025-03-03 06:59:00.000000",
       TimeGroup::yesterday},
      {"yesterday in the previous month", first_of_april, "2025-03-31 20:00:00.000000",
       TimeGroup::yesterday},
      {"month starts mid-week: its Monday", first_of_october, "2025-09-29 17:00:00.000000",
       TimeGroup::this_week},
      {"month starts mid-week: the day before", first_of_october, "2025-09-30 17:00:00.000000",
       TimeGroup::yesterday},
      {"month starts mid-week: the Sunday before", first_of_october, "2025-09-28 17:00:00.000000",
       TimeGroup::earlier},
      {"missing", wednesday, "", TimeGroup::earlier},
      {"unreadable", wednesday, "yesterday-ish", TimeGroup::earlier},
      {"impossible date", wednesday, "2025-02-30 10:00:00", TimeGroup::earlier},
      {"bad offset", wednesday, "2025-03-05T07:30:00+1", TimeGroup::earlier},
  };
  for (const auto& c : cases) {
    // The case name is streamed so a failure says which row broke.
    EXPECT_EQ(time_group(c.created_at, c.now), c.expected) << c.name;
  }
}

TEST(SessionTime, LabelsAndLocalTextFollowTheViewersClock) {
  const QDateTime now = at(2025, 3, 5);
  // Fractional seconds are dropped: 07:30 at UTC+8 is 23:30 UTC, 00:30 for the viewer.
  EXPECT_EQ(session_time_label("2025-03-05 07:30:00.250000", now), "03-05 00:30");
  EXPECT_EQ(session_time_label("2025-03-05 06:59:00.000000", now), "03-04 23:59");
  // Another year is named.
  EXPECT_EQ(session_time_label("2024-12-31 10:00:00.000000", now), "2024-12-31 03:00");
  // On January 1, 06:59 on December 31 at UTC+8 becomes 23:59 on December 30 for the viewer, and
  // the year is written since it is not 2025.
  EXPECT_EQ(session_time_label("2024-12-31 06:59:00.000000", at(2025, 1, 1)), "2024-12-30 23:59");
  EXPECT_EQ(session_time_label("", now), "");
  EXPECT_EQ(session_time_label("not a time", now), "");

  // The expected text converts the same UTC+8 instant to the machine's own zone, so the check
  // holds on any machine.
  const QDateTime stored(QDate(2025, 3, 5), QTime(7, 30), QTimeZone(8 * 3600));
  EXPECT_EQ(stored_to_local_iso("2025-03-05 07:30:00.000000"),
            stored.toLocalTime().toString(Qt::ISODate).toStdString());
  EXPECT_EQ(stored_to_local_iso("garbage"), "");
  // The key is the group's name as text.
  EXPECT_EQ(time_group_key(TimeGroup::this_week), std::string("this_week"));
}

}  // namespace
}  // namespace quorvan::gui
