/*
 * Reads stored session times and turns them into what the sidebar shows. `parse` is the single
 * reader. It takes a date, an optional time with an optional fraction, and an optional "Z" or
 * numeric offset, defaulting to the UTC+8 offset of stored text. It returns an invalid QDateTime
 * on any mismatch. The public helpers build on it to give an ordering key in microseconds, a
 * conversion to the zone of `now`, a day group and a short label.
 */
#include "gui/widgets/session_time.hpp"

#include <QTimeZone>
#include <algorithm>

namespace quorvan::gui {

namespace {

// UTC+8 in seconds, used when the text carries no zone.
constexpr int kStoredOffsetSeconds = 8 * 3600;

// Reads `len` decimal digits at `pos`.
bool read_number(std::string_view text, std::size_t pos, std::size_t len, int& out) {
  // Fails when the text is too short, so callers need no separate length check. No sign is
  // accepted: read_number("2025-01", 5, 2) gives 1.
  if (pos + len > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads the text; `micros` gets the fraction's digits below the millisecond.
QDateTime parse(std::string_view raw, int* micros) {
  const std::string_view s = trimmed(raw);
  int year = 0, month = 0, day = 0;
  if (!read_number(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !read_number(s, 5, 2, month) ||
      s[7] != '-' || !read_number(s, 8, 2, day))
    return {};
  const QDate date(year, month, day);
  // QDate rejects impossible dates such as 2025-02-30.
  if (!date.isValid()) return {};
  std::size_t pos = 10;
  int hour = 0, minute = 0, second = 0, millis = 0;
  // A bare date is accepted and reads as midnight.
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return {};
    ++pos;
    // The `pos + 2 >= s.size()` test keeps the colon's index inside the text before it is read.
    if (!read_number(s, pos, 2, hour) || pos + 2 >= s.size() || s[pos + 2] != ':' ||
        !read_number(s, pos + 3, 2, minute))
      return {};
    pos += 5;
    if (pos < s.size() && s[pos] == ':') {
      if (!read_number(s, pos + 1, 2, second)) return {};
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        int digits = 0;
        int below = 0;
        // Only the first six fraction digits count, and later ones are skipped. ".5" gives 500 ms
        // and 0 below; ".12345" gives 123 ms and 450 below; ".1234567" gives 123 ms and 456 below.
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
          if (digits < 3)
            millis = millis * 10 + (s[pos] - '0');
          else if (digits < 6)
            below = below * 10 + (s[pos] - '0');
        }
        if (digits == 0) return {};
        for (int d = digits; d < 3; ++d) millis *= 10;
        for (int d = std::max(digits, 3); d < 6; ++d) below *= 10;
        if (micros != nullptr) *micros = below;
      }
    }
  }
  int offset = kStoredOffsetSeconds;
  if (pos < s.size()) {
    // "Z" counts only as the very last character.
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      offset = 0;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '-' ? -1 : 1;
      int hours = 0, minutes = 0;
      if (!read_number(s, pos + 1, 2, hours)) return {};
      std::size_t at = pos + 3;
      // The colon and the minutes are optional: "+08", "+0800" and "+08:00" all give 28800
      // seconds.
      if (at < s.size() && s[at] == ':') ++at;
      if (at < s.size()) {
        if (!read_number(s, at, 2, minutes)) return {};
        at += 2;
      }
      if (at != s.size() || hours > 23 || minutes > 59) return {};
      offset = sign * (hours * 3600 + minutes * 60);
    } else {
      return {};
    }
  }
  const QTime time(hour, minute, second, millis);
  // QTime rejects hours past 23 and minutes or seconds past 59.
  if (!time.isValid()) return {};
  return QDateTime(date, time, QTimeZone(offset));
}

}  // namespace

QDateTime system_now() {
  return QDateTime::currentDateTime();
}

QDateTime parse_stored_time(std::string_view text) {
  return parse(text, nullptr);
}

std::optional<std::int64_t> stored_time_key(std::string_view text) {
  int micros = 0;
  const QDateTime when = parse(text, &micros);
  if (!when.isValid()) return std::nullopt;
  // Milliseconds times 1000 plus the sub-millisecond digits: ".123456" adds 123 ms through the
  // QDateTime and 456 µs here.
  return when.toMSecsSinceEpoch() * 1000 + micros;
}

QDateTime in_zone_of(const QDateTime& when, const QDateTime& now) {
  // A local `now` gives local time. Any other `now` uses its own zone, so a test clock in a fixed
  // zone groups dates on that zone's calendar.
  if (now.timeSpec() == Qt::LocalTime) return when.toLocalTime();
  return when.toTimeZone(now.timeZone());
}

std::string stored_to_local_iso(std::string_view text) {
  const QDateTime when = parse_stored_time(text);
  if (!when.isValid()) return {};
  // Converted to the machine's local zone, not the zone of any clock.
  return when.toLocalTime().toString(Qt::ISODate).toStdString();
}

const char* time_group_key(TimeGroup group) {
  switch (group) {
    case TimeGroup::today:
      return "today";
    case TimeGroup::yesterday:
      return "yesterday";
    case TimeGroup::this_week:
      return "this_week";
    case TimeGroup::this_month:
      return "this_month";
    case TimeGroup::earlier:
      // `earlier` breaks out to the shared return after the switch, which also covers values
      // outside the enum.
      break;
  }
  return "earlier";
}

TimeGroup time_group(std::string_view created_at, const QDateTime& now) {
  const QDateTime created = parse_stored_time(created_at);
  if (!created.isValid()) return TimeGroup::earlier;
  const QDate date = in_zone_of(created, now).date();
  const QDate today = now.date();
  if (date == today) return TimeGroup::today;
  if (date == today.addDays(-1)) return TimeGroup::yesterday;
  // Weeks start on Monday, where dayOfWeek is 1. On a Wednesday (3) the bound is two days back. A
  // Sunday-yesterday is caught by the check above first.
  if (date >= today.addDays(1 - today.dayOfWeek())) return TimeGroup::this_week;
  if (date >= QDate(today.year(), today.month(), 1)) return TimeGroup::this_month;
  return TimeGroup::earlier;
}

std::string session_time_label(std::string_view created_at, const QDateTime& now) {
  const QDateTime created = parse_stored_time(created_at);
  if (!created.isValid()) return {};
  const QDateTime local = in_zone_of(created, now);
  // The year is shown when it is not the viewer's current one.
  const bool this_year = local.date().year() == now.date().year();
  // The format string drops the year only when it matches the year of `now`.
  return local.toString(this_year ? "MM-dd HH:mm" : "yyyy-MM-dd HH:mm").toStdString();
}

}  // namespace quorvan::gui
